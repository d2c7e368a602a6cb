// Thread layer over POSIX threads: each operation is one pthreads call.
// This unit is included by the program that uses it, never compiled alone.
#include <pthread.h>
#include <sched.h>
#include <inttypes.h>
#include <stdio.h>

// A thread value carries a pthread_t as a signed integer; negative values are
// creation failures. On i386 Linux pthread_t values lie above 2^31, so only
// Windows, whose pthread_t is pointer-wide and below 2^31 on 32-bit, uses the
// pointer-wide type; everything else gets 64 bits.
#if defined(_WIN32)
typedef intptr_t ThreadValue;
#define PRIdTHREAD PRIdPTR
#else
typedef int64_t ThreadValue;
#define PRIdTHREAD PRId64
#endif
static_assert(sizeof(pthread_t) <= sizeof(ThreadValue),
              "a thread value must hold every pthread_t unchanged");

void foo(void) { puts("kothreadpthread\n"); }

ThreadValue createThread(pthread_t *thread, void *(*fn)(void *), void *arg) {
  const int err = pthread_create(thread, NULL, fn, arg);
  if (err != 0) return -static_cast<ThreadValue>(err);
  return static_cast<ThreadValue>(*thread);
}

int joinThread(ThreadValue thread, void **result) {
  return pthread_join(static_cast<pthread_t>(thread), result);
}

int yieldThread(void) { return sched_yield(); }

// Some pthreads headers do not mark pthread_exit as not returning.
[[noreturn]] void exitThread(void *result) {
  pthread_exit(result);
  // cppcheck-suppress unreachableCode ; reached by no path, but winpthreads' pthread_exit lacks noreturn
  __builtin_unreachable();
}

ThreadValue selfThread(void) { return static_cast<ThreadValue>(pthread_self()); }

void lockSection(pthread_mutex_t *mutex) { (void)pthread_mutex_lock(mutex); }

void unlockSection(pthread_mutex_t *mutex) { (void)pthread_mutex_unlock(mutex); }
