// thread-test-posix with its thread calls and puts routed through the seam,
// for targets where a call cannot be interposed at load time.
#include "create_seam.h"

static int seamCreate(pthread_t *thread, const pthread_attr_t *attr, void *(*fn)(void *),
                      void *arg) {
  return ko_seam_create(pthread_create, pthread_join, thread, attr, fn, arg);
}
static int seamJoin(pthread_t thread, void **result) {
  return ko_seam_join(pthread_join, thread, result);
}
static int seamPuts(const char *text) { return ko_seam_puts(puts, text); }
#define pthread_create seamCreate
#define pthread_join seamJoin
#define puts seamPuts

#include "../../programs/testmain.cpp"
