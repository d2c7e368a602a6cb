// thread-test-posix with its pthread_create calls routed through the seam, for
// targets where a call cannot be interposed at load time.
#include "create_seam.h"

static int seamCreate(pthread_t *thread, const pthread_attr_t *attr, void *(*fn)(void *),
                      void *arg) {
  return ko_seam_create(pthread_create, thread, attr, fn, arg);
}
#define pthread_create seamCreate

#include "../../programs/testmain.cpp"
