// Each operation of the POSIX layer twice: through the layer, and as the bare
// pthreads call with the same arguments. codegen_check.py compares the two
// functions' machine code in this object; the layer is taken in as text, as
// the programs take it.
#include "../../thread/kothreadpthread.cpp"

extern "C" {

void layer_foo(void) { foo(); }
void raw_foo(void) { puts("kothreadpthread\n"); }

// Each as its caller uses it: the new thread, or -1 when none was made. The
// layer's caller tests the value's sign where the bare call's tests the error
// number, which the layer has tested already and negated.
ThreadValue layer_createThread(pthread_t *thread, void *(*fn)(void *), void *arg) {
  const ThreadValue value = createThread(thread, fn, arg);
  return value < 0 ? -1 : value;
}
ThreadValue raw_createThread(pthread_t *thread, void *(*fn)(void *), void *arg) {
  if (pthread_create(thread, NULL, fn, arg) != 0) return -1;
  return static_cast<ThreadValue>(*thread);
}

int layer_joinThread(ThreadValue thread, void **result) { return joinThread(thread, result); }
int raw_joinThread(ThreadValue thread, void **result) {
  return pthread_join(static_cast<pthread_t>(thread), result);
}

int layer_yieldThread(void) { return yieldThread(); }
int raw_yieldThread(void) { return sched_yield(); }

[[noreturn]] void layer_exitThread(void *result) { exitThread(result); }
[[noreturn]] void raw_exitThread(void *result) {
  pthread_exit(result);
  // cppcheck-suppress unreachableCode ; as in the layer: winpthreads' pthread_exit lacks noreturn
  __builtin_unreachable();
}

ThreadValue layer_selfThread(void) { return selfThread(); }
ThreadValue raw_selfThread(void) { return static_cast<ThreadValue>(pthread_self()); }

void layer_lockSection(pthread_mutex_t *mutex) { lockSection(mutex); }
void raw_lockSection(pthread_mutex_t *mutex) { (void)pthread_mutex_lock(mutex); }

void layer_unlockSection(pthread_mutex_t *mutex) { unlockSection(mutex); }
void raw_unlockSection(pthread_mutex_t *mutex) { (void)pthread_mutex_unlock(mutex); }

}  // extern "C"
