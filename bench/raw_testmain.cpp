// thread-test-posix with the pthreads calls made directly, not through the
// layer: what the program would cost without it. Built and linked exactly
// like each build of the program (bench/CMakeLists.txt); its normal run is
// the program's.
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

pthread_mutex_t CriticalSection = PTHREAD_MUTEX_INITIALIZER;
int32_t counter = 0;

void *MyThreadFunction(void *) {
  (void)pthread_mutex_lock(&CriticalSection);
  counter = counter + 1;
  printf("Counter value: %" PRId32 "\n", counter);
  (void)pthread_mutex_unlock(&CriticalSection);
  return NULL;
}

static void startWorker(pthread_t *thread) {
  const int err = pthread_create(thread, NULL, MyThreadFunction, NULL);
  if (err != 0) {
    printf("Thread creation failed: %d\n", -err);
    exit(2);
  }
}

int main() {
  puts("kothreadpthread\n");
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
