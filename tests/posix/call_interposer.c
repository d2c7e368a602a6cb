// Preloaded into the shipped thread-test-posix: makes pthread_create fail and
// records the program's creations, joins, its workers' locks and unlocks and
// its puts (call_seam.h).
#define _GNU_SOURCE
#include <dlfcn.h>

#include "call_seam.h"

static ko_create_fn realCreate;
static ko_join_fn realJoin;
static ko_mutex_fn realLock;
static ko_mutex_fn realUnlock;
static int (*realPuts)(const char *);

// Found before main, and again by a call that comes before that: the
// workers' first locks come at once, and must not race to find the real one.
__attribute__((constructor)) static void findRealCalls(void) {
  realCreate = (ko_create_fn)dlsym(RTLD_NEXT, "pthread_create");
  realJoin = (ko_join_fn)dlsym(RTLD_NEXT, "pthread_join");
  realLock = (ko_mutex_fn)dlsym(RTLD_NEXT, "pthread_mutex_lock");
  realUnlock = (ko_mutex_fn)dlsym(RTLD_NEXT, "pthread_mutex_unlock");
  realPuts = (int (*)(const char *))dlsym(RTLD_NEXT, "puts");
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*fn)(void *), void *arg) {
  if (realCreate == NULL) findRealCalls();
  return ko_seam_create(realCreate, realJoin, thread, attr, fn, arg);
}

int pthread_join(pthread_t thread, void **result) {
  if (realJoin == NULL) findRealCalls();
  return ko_seam_join(realJoin, thread, result);
}

int pthread_mutex_lock(pthread_mutex_t *mutex) {
  if (realLock == NULL) findRealCalls();
  return ko_seam_lock(realLock, mutex);
}

int pthread_mutex_unlock(pthread_mutex_t *mutex) {
  if (realUnlock == NULL) findRealCalls();
  return ko_seam_unlock(realUnlock, mutex);
}

int puts(const char *text) {
  if (realPuts == NULL) findRealCalls();
  return ko_seam_puts(realPuts, text);
}
