// Preloaded into the shipped thread-test-posix: makes pthread_create fail and
// records the program's creations, joins, its workers' locks and unlocks and
// its puts (create_seam.h).
#define _GNU_SOURCE
#include <dlfcn.h>

#include "create_seam.h"

// Shared by pthread_join and pthread_create: the seam joins the first thread itself before an
// injected failure, and going straight to the real function keeps that join out of the record.
static ko_join_fn realJoin(void) {
  static ko_join_fn real;
  // RTLD_NEXT skips this library's own definition; calling pthread_join by name here would recurse
  // into the wrapper.
  if (real == NULL) real = (ko_join_fn)dlsym(RTLD_NEXT, "pthread_join");
  return real;
}

// With KO_FAIL="create:2:11" the first call reaches the real function and the second returns 11
// without starting a thread.
int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*fn)(void *), void *arg) {
  static ko_create_fn real;
  if (real == NULL) real = (ko_create_fn)dlsym(RTLD_NEXT, "pthread_create");
  return ko_seam_create(real, realJoin(), thread, attr, fn, arg);
}

int pthread_join(pthread_t thread, void **result) {
  return ko_seam_join(realJoin(), thread, result);
}

int pthread_mutex_lock(pthread_mutex_t *mutex) {
  static ko_mutex_fn real;
  if (real == NULL) real = (ko_mutex_fn)dlsym(RTLD_NEXT, "pthread_mutex_lock");
  return ko_seam_lock(real, mutex);
}

int pthread_mutex_unlock(pthread_mutex_t *mutex) {
  static ko_mutex_fn real;
  if (real == NULL) real = (ko_mutex_fn)dlsym(RTLD_NEXT, "pthread_mutex_unlock");
  return ko_seam_unlock(real, mutex);
}

// The text is recorded before the real puts runs, so a failed write still shows as a call.
int puts(const char *text) {
  static int (*real)(const char *);
  if (real == NULL) real = (int (*)(const char *))dlsym(RTLD_NEXT, "puts");
  return ko_seam_puts(real, text);
}
