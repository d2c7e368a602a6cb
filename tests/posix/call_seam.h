// Test-only seam around the POSIX program's thread and mutex calls and its
// puts. KO_FAIL="create:N:ERR" (fail_setting.h) makes the N-th creation of
// the process return the error number ERR. Before the second creation fails,
// the first thread is joined, so the process never ends while a thread it has
// just created is still starting (Wine crashes on that). With KO_CALLS set,
// each call is recorded (call_record.h): threads by creation order, routines
// and mutexes by first use.
//
// Each worker runs under a seam routine that tells the mutex calls which
// worker makes them. A worker's calls are kept apart and written by the main
// thread once its join has seen that worker end, so the record's order is
// the main thread's and the same on every run. A worker's first lock waits
// until every worker the program starts has reached its own. Whatever a
// worker does before it locks then meets what the other does. So an access
// left outside the mutex shows in the output on every run, not by chance.
#ifndef KO_CREATE_SEAM_H
#define KO_CREATE_SEAM_H

#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include "call_record.h"
#include "fail_setting.h"

typedef int (*ko_create_fn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
typedef int (*ko_join_fn)(pthread_t, void **);
typedef int (*ko_mutex_fn)(pthread_mutex_t *);
typedef void *(*ko_routine)(void *);

// Every wait of the seam's own gives up after this long, so a fault shows in
// the record instead of hanging the run.
enum { KO_WAIT_LIMIT_MS = 20000 };

// The program makes two threads from one routine; anything beyond shows as
// "another" in the record.
static pthread_t ko_threads[2];
static int ko_thread_count;
static ko_routine ko_routines[2];

static const char *const ko_thread_names[] = {"first", "second"};

static const char *ko_thread_name(pthread_t thread) {
  for (int i = 0; i < 2; ++i) {
    if (i < ko_thread_count && pthread_equal(ko_threads[i], thread)) return ko_thread_names[i];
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

// A worker, run by ko_seam_worker, and its mutex calls (call_record.h).
struct ko_worker {
  ko_routine routine;
  void *arg;
  int arrived;  // at its first lock
  int written;  // to the record
  struct ko_kept_calls calls;
};
static struct ko_worker ko_workers[2];
static pthread_key_t ko_worker_key;  // the running thread's worker, if it is one
static int ko_worker_key_made;
static int ko_workers_to_come;
static int ko_arrivals;

// The program's mutexes by first use in the record, which the main thread alone writes.
static const char *ko_mutex_name(const void *mutex) {
  static const void *mutexes[2];
  static const char *const names[] = {"mutex 1", "mutex 2"};
  for (int i = 0; i < 2; ++i) {
    if (mutexes[i] == NULL) mutexes[i] = mutex;
    if (mutexes[i] == mutex) return names[i];
  }
  return "another mutex";
}

// Made by the main thread at the first creation, before any worker starts:
// the workers the program starts are two, or those before the creation that
// is made to fail.
static void ko_prepare_workers(int failAt) {
  ko_workers_to_come = failAt >= 1 && failAt <= 2 ? failAt - 1 : 2;
  ko_worker_key_made = pthread_key_create(&ko_worker_key, NULL) == 0;
}

// The worker at p, if p is one: no cast, in C as in C++.
static struct ko_worker *ko_worker_at(const void *p) {
  for (int i = 0; i < 2; ++i) {
    if (p == &ko_workers[i]) return &ko_workers[i];
  }
  return NULL;
}

static void *ko_seam_worker(void *data) {
  struct ko_worker *worker = ko_worker_at(data);
  (void)pthread_setspecific(ko_worker_key, worker);
  return worker->routine(worker->arg);
}

static struct ko_worker *ko_running_worker(void) {
  if (!ko_worker_key_made) return NULL;
  return ko_worker_at(pthread_getspecific(ko_worker_key));
}

// Once the main thread has seen the worker that is `thread` end.
static void ko_record_worker_calls(pthread_t thread) {
  for (int i = 0; i < ko_thread_count && i < 2; ++i) {
    struct ko_worker *worker = &ko_workers[i];
    if (!pthread_equal(ko_threads[i], thread) || worker->written) continue;
    worker->written = 1;
    ko_record_kept(&worker->calls, ko_thread_names[i], ko_mutex_name);
  }
}

// A worker's call kept; another thread's are not the program's workers' and
// are left out (a library the program loads may lock mutexes of its own).
static void ko_keep_mutex_call(const char *call, const pthread_mutex_t *mutex, int rc) {
  struct ko_worker *worker = ko_running_worker();
  if (worker != NULL) ko_keep_call(&worker->calls, call, mutex, 1, rc);
}

// Until every worker the program starts has reached its first lock, or the limit.
static void ko_wait_for_arrivals(void) {
  struct ko_worker *worker = ko_running_worker();
  if (worker == NULL || worker->arrived) return;
  worker->arrived = 1;
  (void)__atomic_add_fetch(&ko_arrivals, 1, __ATOMIC_SEQ_CST);
  const struct timespec millisecond = {0, 1000000};
  for (int waited = 0; waited < KO_WAIT_LIMIT_MS &&
                       __atomic_load_n(&ko_arrivals, __ATOMIC_SEQ_CST) < ko_workers_to_come;
       ++waited) {
    (void)nanosleep(&millisecond, NULL);
  }
}

static int ko_seam_lock(ko_mutex_fn real, pthread_mutex_t *mutex) {
  ko_wait_for_arrivals();
  const int rc = real(mutex);
  ko_keep_mutex_call("pthread_mutex_lock", mutex, rc);
  return rc;
}

static int ko_seam_unlock(ko_mutex_fn real, pthread_mutex_t *mutex) {
  const int rc = real(mutex);
  ko_keep_mutex_call("pthread_mutex_unlock", mutex, rc);
  return rc;
}

// join is the real pthread_join, for the wait before an injected failure.
// The program's first two threads run their routine under ko_seam_worker.
static int ko_seam_create(ko_create_fn real, ko_join_fn join, pthread_t *thread,
                          const pthread_attr_t *attr, void *(*fn)(void *), void *arg) {
  static int calls;
  int err = 0;
  const int failAt = ko_failing_call("create", &err);
  const int call = ++calls;
  if (call == 1) ko_prepare_workers(err != 0 ? failAt : 0);
  int rc = err;
  if (call == failAt && err != 0) {
    if (ko_thread_count > 0 && join(ko_threads[0], NULL) == 0) ko_record_worker_calls(ko_threads[0]);
  } else if (ko_thread_count < 2) {
    struct ko_worker *worker = &ko_workers[ko_thread_count];
    const struct ko_worker fresh = {fn, arg, 0, 0, {0, {{NULL, NULL, 0, 0}}}};
    *worker = fresh;
    rc = real(thread, attr, ko_seam_worker, worker);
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
  if (rc == 0) ko_record_worker_calls(thread);
  return rc;
}

static int ko_seam_puts(int (*real)(const char *), const char *text) {
  ko_record_puts(text);
  return real(text);
}

#endif
