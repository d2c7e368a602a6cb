// Test-only seam around the POSIX program's thread calls and its puts.
// KO_FAIL="create:N:ERR" (fail_setting.h) makes the N-th creation of the
// process return the error number ERR. Before the second creation fails, the
// first thread is joined, so the process never ends while a thread it has
// just created is still starting (Wine crashes on that). With KO_CALLS set,
// each call is recorded (call_record.h): threads by creation order, routines
// by first use.
#ifndef KO_CREATE_SEAM_H
#define KO_CREATE_SEAM_H

#include <pthread.h>
#include <stdlib.h>

#include "call_record.h"
#include "fail_setting.h"

typedef int (*ko_create_fn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
typedef int (*ko_join_fn)(pthread_t, void **);
typedef void *(*ko_routine)(void *);

// The program makes two threads from one routine; anything beyond shows as
// "another" in the record.
static pthread_t ko_threads[2];
static int ko_thread_count;
static ko_routine ko_routines[2];

static const char *ko_thread_name(pthread_t thread) {
  static const char *const names[] = {"first", "second"};
  for (int i = 0; i < 2; ++i) {
    if (i < ko_thread_count && pthread_equal(ko_threads[i], thread)) return names[i];
  }
  return "another";
}

static const char *ko_routine_name(ko_routine fn) {
  static const char *const names[] = {"routine 1", "routine 2"};
  for (int i = 0; i < 2; ++i) {
    if (ko_routines[i] == NULL) ko_routines[i] = fn;
    if (ko_routines[i] == fn) return names[i];
  }
  return "another routine";
}

static const char *ko_pointer(const void *p) { return p == NULL ? "NULL" : "non-NULL"; }

// join is the real pthread_join, for the wait before an injected failure.
static int ko_seam_create(ko_create_fn real, ko_join_fn join, pthread_t *thread,
                          const pthread_attr_t *attr, void *(*fn)(void *), void *arg) {
  static int calls;
  int err = 0;
  const int failAt = ko_failing_call("create", &err);
  const int call = ++calls;
  int rc = err;
  if (call == failAt && err != 0) {
    if (ko_thread_count > 0) (void)join(ko_threads[0], NULL);
  } else {
    rc = real(thread, attr, fn, arg);
  }
  const char *made = "";
  if (rc == 0) {
    if (ko_thread_count < 2) ko_threads[ko_thread_count++] = *thread;
    made = ko_thread_name(*thread);
  }
  ko_record_call("pthread_create(%s, %s, %s) = %d%s%s", ko_pointer(attr), ko_routine_name(fn),
                 ko_pointer(arg), rc, rc == 0 ? ", " : "", made);
  return rc;
}

static int ko_seam_join(ko_join_fn real, pthread_t thread, void **result) {
  const int rc = real(thread, result);
  ko_record_call("pthread_join(%s, %s) = %d", ko_thread_name(thread), ko_pointer(result), rc);
  return rc;
}

static int ko_seam_puts(int (*real)(const char *), const char *text) {
  ko_record_puts(text);
  return real(text);
}

#endif
