// thread-test-win32 with its section and thread creations routed through a
// test-only seam: KO_FAIL="section" fails the section's initialisation,
// KO_FAIL="create:N" fails the N-th thread creation. Before the second
// creation fails, the first thread is waited for, so the process never ends
// while a thread it has just created is still starting (Wine crashes on that).
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failingCreation(void) {
  const char *fail = getenv("KO_FAIL");
  int n = 0;
  if (fail != NULL && sscanf(fail, "create:%d", &n) == 1) return n;
  return 0;
}

static BOOL seamInitializeCriticalSectionAndSpinCount(CRITICAL_SECTION *section, DWORD spinCount) {
  const char *fail = getenv("KO_FAIL");
  if (fail != NULL && strcmp(fail, "section") == 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return InitializeCriticalSectionAndSpinCount(section, spinCount);
}

static HANDLE seamCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize,
                               LPTHREAD_START_ROUTINE routine, void *arg, DWORD flags,
                               DWORD *threadId) {
  static int calls;
  static HANDLE first;
  const int call = ++calls;
  if (call == failingCreation()) {
    if (first != NULL) (void)WaitForSingleObject(first, 20000);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return NULL;
  }
  HANDLE thread = CreateThread(security, stackSize, routine, arg, flags, threadId);
  if (call == 1) first = thread;
  return thread;
}

#define InitializeCriticalSectionAndSpinCount seamInitializeCriticalSectionAndSpinCount
#define CreateThread seamCreateThread
#include "../../programs/testwin.cpp"
