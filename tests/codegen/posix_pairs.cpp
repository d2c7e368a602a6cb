// Each operation of the POSIX layer twice: through the layer, and as the bare
// pthreads call with the same arguments. The bare call has the result's
// conversion where the contract has one. codegen_check.py compares the two
// functions' machine code in this object. The layer is taken in as text, as
// the programs take it.
#include "../../thread/kothreadpthread.cpp"

extern "C" {

void layer_foo(void) { foo(); }
void raw_foo(void) { puts("kothreadpthread\n"); }

// The contract's value: the new thread, or the negated error number when
// pthread_create fails. The bare call, as a caller that needs no error number
// uses it, is there to print what the layer adds to it.
ThreadValue layer_createThread(pthread_t *thread, void *(*fn)(void *), void *arg) {
  return createThread(thread, fn, arg);
}
ThreadValue raw_createThread(pthread_t *thread, void *(*fn)(void *), void *arg) {
  const int err = pthread_create(thread, NULL, fn, arg);
  if (err != 0) return -static_cast<ThreadValue>(err);
  return static_cast<ThreadValue>(*thread);
}
ThreadValue bare_createThread(pthread_t *thread, void *(*fn)(void *), void *arg) {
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
