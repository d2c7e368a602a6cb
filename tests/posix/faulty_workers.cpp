// Test-only: thread-test-posix with one fault that the call seam must show
// (test_calls.py), picked by KO_FAULTY_WORKERS. Its calls and output are
// otherwise the program's own.
//   unlocked-read  each worker reads the counter before it locks
//   two-mutexes    the second worker to come locks a mutex of its own
//   failed-lock    the first worker to come takes the mutex past the seam,
//                  so its lock of that error-checking mutex fails
#include "../../thread/kothreadpthread.cpp"

#include <stdlib.h>
#include <string.h>

static pthread_mutex_t CriticalSection = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t otherSection = PTHREAD_MUTEX_INITIALIZER;
static int32_t counter = 0;
static int arrivals = 0;
static const char *fault = "";

static int faultIs(const char *name) { return strcmp(fault, name) == 0; }

static void *faultyWorker(void *) {
  const int order = __atomic_fetch_add(&arrivals, 1, __ATOMIC_SEQ_CST);
  pthread_mutex_t *mutex = faultIs("two-mutexes") && order == 1 ? &otherSection : &CriticalSection;
  // The seam holds the first worker at its lock below, so this always takes the mutex.
  if (faultIs("failed-lock") && order == 0) (void)pthread_mutex_trylock(mutex);
  const int32_t seen = counter;
  lockSection(mutex);
  counter = (faultIs("unlocked-read") ? seen : counter) + 1;
  printf("Counter value: %" PRId32 "\n", counter);
  unlockSection(mutex);
  return NULL;
}

static void startWorker(pthread_t *thread) {
  if (createThread(thread, faultyWorker, NULL) < 0) exit(2);
}

int main() {
  const char *setting = getenv("KO_FAULTY_WORKERS");
  if (setting != NULL) fault = setting;
  if (faultIs("failed-lock")) {
    pthread_mutexattr_t attr;
    (void)pthread_mutexattr_init(&attr);
    (void)pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    (void)pthread_mutex_init(&CriticalSection, &attr);
    (void)pthread_mutexattr_destroy(&attr);
  }
  foo();
  puts("This is testmain");
  puts("Compiled OK.");

  pthread_t first, second;
  startWorker(&first);
  startWorker(&second);
  (void)pthread_join(first, NULL);
  (void)pthread_join(second, NULL);

  puts("Success!\n");
  (void)getchar();
  return 0;
}
