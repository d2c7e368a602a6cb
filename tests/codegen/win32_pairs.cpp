// Each operation of the Win32 layer twice: through the layer, and as the bare
// kernel32 call with the same arguments. The bare call has the result's
// conversion where the contract has one. codegen_check.py compares the two
// functions' machine code in this object. The layer is taken in as text, as
// the programs take it.
#include "../../thread/kothreadwin.cpp"

extern "C" {

void layer_foo(void) { foo(); }
void raw_foo(void) { puts("kothreadwin\n"); }

// The contract's value: the handle as an integer, or -1 when none was made.
// The bare call alone is there to print what the layer adds to it.
ThreadValue layer_createThread(DWORD *threadId, LPTHREAD_START_ROUTINE fn, void *arg) {
  return createThread(threadId, fn, arg);
}
ThreadValue raw_createThread(DWORD *threadId, LPTHREAD_START_ROUTINE fn, void *arg) {
  HANDLE thread = CreateThread(NULL, 1, fn, arg, STACK_SIZE_PARAM_IS_A_RESERVATION, threadId);
  if (thread == NULL) return -1;
  return reinterpret_cast<ThreadValue>(thread);
}
HANDLE bare_createThread(DWORD *threadId, LPTHREAD_START_ROUTINE fn, void *arg) {
  return CreateThread(NULL, 1, fn, arg, STACK_SIZE_PARAM_IS_A_RESERVATION, threadId);
}

DWORD layer_joinThread(ThreadValue thread, DWORD *exitCode) { return joinThread(thread, exitCode); }
DWORD raw_joinThread(ThreadValue thread, DWORD *exitCode) {
  HANDLE handle = reinterpret_cast<HANDLE>(thread);
  const DWORD waited = WaitForSingleObject(handle, INFINITE);
  if (exitCode != NULL) (void)GetExitCodeThread(handle, exitCode);
  return waited;
}

BOOL layer_yieldThread(void) { return yieldThread(); }
BOOL raw_yieldThread(void) { return SwitchToThread(); }

[[noreturn]] void layer_exitThread(DWORD code) { exitThread(code); }
[[noreturn]] void raw_exitThread(DWORD code) {
  ExitThread(code);
  __builtin_unreachable();
}

DWORD layer_selfThread(void) { return selfThread(); }
DWORD raw_selfThread(void) { return GetCurrentThreadId(); }

BOOL layer_newSection(CRITICAL_SECTION *section, DWORD spinCount) {
  return newSection(section, spinCount);
}
BOOL raw_newSection(CRITICAL_SECTION *section, DWORD spinCount) {
  return InitializeCriticalSectionAndSpinCount(section, spinCount);
}

void layer_freeSection(CRITICAL_SECTION *section) { freeSection(section); }
void raw_freeSection(CRITICAL_SECTION *section) { DeleteCriticalSection(section); }

void layer_lockSection(CRITICAL_SECTION *section) { lockSection(section); }
void raw_lockSection(CRITICAL_SECTION *section) { EnterCriticalSection(section); }

void layer_unlockSection(CRITICAL_SECTION *section) { unlockSection(section); }
void raw_unlockSection(CRITICAL_SECTION *section) { LeaveCriticalSection(section); }

}  // extern "C"
