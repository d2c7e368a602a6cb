// thread-test-win32: two workers count to 2 inside one critical section
// through the Win32 thread layer; the main thread creates, joins and reports.
#include "../thread/kothreadwin.cpp"

CRITICAL_SECTION CriticalSection;
int32_t counter = 0;

DWORD WINAPI MyThreadFunction(LPVOID) {
  lockSection(&CriticalSection);
  counter = counter + 1;
  printf("Counter value: %" PRId32 "\n", counter);
  unlockSection(&CriticalSection);
  return 0;
}

// A failed creation ends the process at once; a worker already started is
// not waited for, and nothing is flushed beyond what the run-time does itself.
static ThreadValue startWorker(DWORD *threadId, const char *failure) {
  const ThreadValue value = createThread(threadId, MyThreadFunction, NULL);
  if (value < 0) {
    puts(failure);
    ExitProcess(2);
  }
  return value;
}

int main() {
  foo();
  if (!InitializeCriticalSectionAndSpinCount(&CriticalSection, 1024)) {
    puts("Cannot initialize critical section.");
    // A set-up failure must not read as success to whoever runs the test.
    return 2;
  }
  puts("Compiled OK.");

  DWORD firstId, secondId;
  const ThreadValue first = startWorker(&firstId, "Thread creation failed: 1");
  const ThreadValue second = startWorker(&secondId, "Thread creation failed: 2");
  joinThread(first, NULL);
  joinThread(second, NULL);
  CloseHandle(reinterpret_cast<HANDLE>(first));
  CloseHandle(reinterpret_cast<HANDLE>(second));
  DeleteCriticalSection(&CriticalSection);

  puts("SUCCESS!");
  (void)getchar();
  return 0;
}
