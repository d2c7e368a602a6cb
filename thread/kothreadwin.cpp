// Thread layer over the Win32 thread and critical-section calls: each
// operation is one kernel32 call (the join makes two when asked for the exit
// code). This unit is included by the program that uses it, never compiled alone.
#include <windows.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>

// A thread value carries the new thread's HANDLE as a pointer-wide signed
// integer, so a 64-bit handle comes back to joinThread and CloseHandle
// unchanged; -1 means creation failed.
typedef intptr_t ThreadValue;
#define PRIdTHREAD PRIdPTR
static_assert(sizeof(HANDLE) == sizeof(ThreadValue),
              "a thread value must hold every HANDLE unchanged");

void foo(void) { puts("kothreadwin\n"); }

// A stack size of 1 with the reservation flag asks for the smallest stack
// reservation the system gives; the thread starts at once.
ThreadValue createThread(DWORD *threadId, LPTHREAD_START_ROUTINE fn, void *arg) {
  HANDLE thread = CreateThread(NULL, 1, fn, arg, STACK_SIZE_PARAM_IS_A_RESERVATION, threadId);
  if (thread == NULL) return -1;
  return reinterpret_cast<ThreadValue>(thread);
}

// The exit code is fetched whatever the wait gave; the caller reads the wait's result.
DWORD joinThread(ThreadValue thread, DWORD *exitCode) {
  HANDLE handle = reinterpret_cast<HANDLE>(thread);
  const DWORD waited = WaitForSingleObject(handle, INFINITE);
  if (exitCode != NULL) (void)GetExitCodeThread(handle, exitCode);
  return waited;
}

BOOL yieldThread(void) { return SwitchToThread(); }

[[noreturn]] void exitThread(DWORD code) {
  ExitThread(code);
  __builtin_unreachable();
}

DWORD selfThread(void) { return GetCurrentThreadId(); }

BOOL newSection(CRITICAL_SECTION *section, DWORD spinCount) {
  return InitializeCriticalSectionAndSpinCount(section, spinCount);
}

void freeSection(CRITICAL_SECTION *section) { DeleteCriticalSection(section); }

void lockSection(CRITICAL_SECTION *section) { EnterCriticalSection(section); }

void unlockSection(CRITICAL_SECTION *section) { LeaveCriticalSection(section); }
