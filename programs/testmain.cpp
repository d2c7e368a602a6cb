// thread-test-posix: two workers count to 2 under one mutex through the
// POSIX thread layer; the main thread creates, joins and reports.
#include "../thread/kothreadpthread.cpp"

#include <stdlib.h>

pthread_mutex_t CriticalSection = PTHREAD_MUTEX_INITIALIZER;
int32_t counter = 0;

void *MyThreadFunction(void *) {
  lockSection(&CriticalSection);
  counter = counter + 1;
  printf("Counter value: %" PRId32 "\n", counter);
  unlockSection(&CriticalSection);
  return NULL;
}

// A failed creation ends the run at once; a worker already started is not
// waited for.
static ThreadValue startWorker(pthread_t *thread) {
  const ThreadValue value = createThread(thread, MyThreadFunction, NULL);
  if (value < 0) {
    printf("Thread creation failed: %" PRIdTHREAD "\n", value);
    exit(2);
  }
  return value;
}

int main() {
  foo();
  puts("This is testmain");
  puts("Compiled OK.");

  pthread_t first, second;
  const ThreadValue firstValue = startWorker(&first);
  const ThreadValue secondValue = startWorker(&second);
  joinThread(firstValue, NULL);
  joinThread(secondValue, NULL);

  puts("Success!\n");
  (void)getchar();
  return 0;
}
