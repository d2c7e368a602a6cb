// thread-test-win32 with the kernel32 calls made directly, not through the
// layer: what the program would cost without it. Built and linked exactly
// like each build of the program (bench/CMakeLists.txt); its normal run is
// the program's.
#include <windows.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>

CRITICAL_SECTION CriticalSection;
int32_t counter = 0;

DWORD WINAPI MyThreadFunction(LPVOID) {
  EnterCriticalSection(&CriticalSection);
  counter = counter + 1;
  printf("Counter value: %" PRId32 "\n", counter);
  LeaveCriticalSection(&CriticalSection);
  return 0;
}

static HANDLE startWorker(DWORD *threadId, const char *failure) {
  HANDLE thread = CreateThread(NULL, 1, MyThreadFunction, NULL, STACK_SIZE_PARAM_IS_A_RESERVATION,
                               threadId);
  if (thread == NULL) {
    puts(failure);
    ExitProcess(2);
  }
  return thread;
}

int main() {
  puts("kothreadwin\n");
  if (!InitializeCriticalSectionAndSpinCount(&CriticalSection, 1024)) {
    puts("Cannot initialize critical section.");
    return 2;
  }
  puts("Compiled OK.");

  DWORD firstId, secondId;
  HANDLE first = startWorker(&firstId, "Thread creation failed: 1");
  HANDLE second = startWorker(&secondId, "Thread creation failed: 2");
  (void)WaitForSingleObject(first, INFINITE);
  (void)WaitForSingleObject(second, INFINITE);
  CloseHandle(first);
  CloseHandle(second);
  DeleteCriticalSection(&CriticalSection);

  puts("SUCCESS!");
  (void)getchar();
  return 0;
}
