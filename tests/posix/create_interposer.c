// Preloaded into the shipped thread-test-posix to make pthread_create fail.
#define _GNU_SOURCE
#include <dlfcn.h>

#include "create_seam.h"

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*fn)(void *), void *arg) {
  static ko_create_fn real;
  if (real == NULL) real = (ko_create_fn)dlsym(RTLD_NEXT, "pthread_create");
  return ko_seam_create(real, thread, attr, fn, arg);
}
