// Test-only seam around pthread_create: KO_FAIL_CREATE="N:ERR" makes the N-th
// creation of the process return the error number ERR. Before the second
// creation fails, the first thread is joined, so the process never ends while
// a thread it has just created is still starting (Wine crashes on that).
#ifndef KO_CREATE_SEAM_H
#define KO_CREATE_SEAM_H

#include <pthread.h>
#include <stdlib.h>

typedef int (*ko_create_fn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

static int ko_seam_create(ko_create_fn real, pthread_t *thread, const pthread_attr_t *attr,
                          void *(*fn)(void *), void *arg) {
  static int calls;
  static pthread_t first;
  int failAt = 0, err = 0;
  const char *setting = getenv("KO_FAIL_CREATE");
  if (setting != NULL) {
    // strtol, unlike sscanf's %d, has a defined result for any digits.
    char *end;
    failAt = (int)strtol(setting, &end, 10);
    if (*end == ':') {
      err = (int)strtol(end + 1, &end, 10);
    } else {
      failAt = 0;
    }
  }
  const int call = ++calls;
  if (call == failAt) {
    if (call > 1) pthread_join(first, NULL);
    return err;
  }
  const int rc = real(thread, attr, fn, arg);
  if (call == 1 && rc == 0) first = *thread;
  return rc;
}

#endif
