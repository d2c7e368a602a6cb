// A POSIX program unit's thread and mutex calls and puts routed through the
// seam, for targets where a call cannot be interposed at load time. A unit
// that includes this header, then the program's text, is that program
// through the seam. A program that stops making one of these calls must
// still build, so that its record shows the call missing: hence
// [[maybe_unused]].
#ifndef KO_PROGRAM_SEAM_H
#define KO_PROGRAM_SEAM_H

#include "call_seam.h"

[[maybe_unused]] static int seamCreate(pthread_t *thread, const pthread_attr_t *attr,
                                       void *(*fn)(void *), void *arg) {
  return ko_seam_create(pthread_create, pthread_join, thread, attr, fn, arg);
}
[[maybe_unused]] static int seamJoin(pthread_t thread, void **result) {
  return ko_seam_join(pthread_join, thread, result);
}
[[maybe_unused]] static int seamLock(pthread_mutex_t *mutex) {
  return ko_seam_lock(pthread_mutex_lock, mutex);
}
[[maybe_unused]] static int seamUnlock(pthread_mutex_t *mutex) {
  return ko_seam_unlock(pthread_mutex_unlock, mutex);
}
[[maybe_unused]] static int seamPuts(const char *text) { return ko_seam_puts(puts, text); }
#define pthread_create seamCreate
#define pthread_join seamJoin
#define pthread_mutex_lock seamLock
#define pthread_mutex_unlock seamUnlock
#define puts seamPuts

#endif
