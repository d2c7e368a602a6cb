// thread-test-win32 with its section and thread calls and its puts routed
// through a test-only seam. KO_FAIL="section" fails the section's
// initialisation, KO_FAIL="create:N" fails the N-th thread creation. Before
// the second creation fails, the first thread is waited for, so the process
// never ends while a thread it has just created is still starting (Wine
// crashes on that). With KO_CALLS set, each call is recorded
// (call_record.h): handles by creation order, the section and the routine by
// whether they are the program's own. A program that stops making one of
// these calls must still build, so that its record shows the call missing:
// hence [[maybe_unused]].
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../posix/call_record.h"

// The program's own, defined by it below.
extern CRITICAL_SECTION CriticalSection;
DWORD WINAPI MyThreadFunction(LPVOID);

static HANDLE threads[2];
static int threadCount;

static const char *threadName(HANDLE handle) {
  static const char *const names[] = {"first", "second"};
  for (int i = 0; i < 2; ++i) {
    if (i < threadCount && threads[i] == handle) return names[i];
  }
  return handle == NULL ? "NULL" : "another";
}

static const char *sectionName(const CRITICAL_SECTION *section) {
  return section == &CriticalSection ? "&CriticalSection" : "another section";
}

static const char *pointerName(const void *p) { return p == NULL ? "NULL" : "non-NULL"; }

static int failingCreation(void) {
  const char *fail = getenv("KO_FAIL");
  int n = 0;
  if (fail != NULL && sscanf(fail, "create:%d", &n) == 1) return n;
  return 0;
}

[[maybe_unused]] static BOOL seamInitializeCriticalSectionAndSpinCount(CRITICAL_SECTION *section,
                                                                       DWORD spinCount) {
  const char *fail = getenv("KO_FAIL");
  BOOL made = FALSE;
  if (fail != NULL && strcmp(fail, "section") == 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } else {
    made = InitializeCriticalSectionAndSpinCount(section, spinCount);
  }
  ko_record_call("InitializeCriticalSectionAndSpinCount(%s, %lu) = %d", sectionName(section),
                 static_cast<unsigned long>(spinCount), made);
  return made;
}

[[maybe_unused]] static HANDLE seamCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize,
                                                LPTHREAD_START_ROUTINE routine, void *arg,
                                                DWORD flags, DWORD *threadId) {
  static int calls;
  const int call = ++calls;
  HANDLE thread = NULL;
  if (call == failingCreation()) {
    if (threadCount > 0) (void)WaitForSingleObject(threads[0], 20000);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } else {
    thread = CreateThread(security, stackSize, routine, arg, flags, threadId);
    if (thread != NULL && threadCount < 2) threads[threadCount++] = thread;
  }
  ko_record_call("CreateThread(%s, %lu, %s, %s, %#lx, %s) = %s", pointerName(security),
                 static_cast<unsigned long>(stackSize),
                 routine == MyThreadFunction ? "MyThreadFunction" : "another routine",
                 pointerName(arg), static_cast<unsigned long>(flags), pointerName(threadId),
                 threadName(thread));
  return thread;
}

[[maybe_unused]] static DWORD seamWaitForSingleObject(HANDLE handle, DWORD timeout) {
  const DWORD waited = WaitForSingleObject(handle, timeout);
  ko_record_call("WaitForSingleObject(%s, %#lx) = %lu", threadName(handle),
                 static_cast<unsigned long>(timeout), static_cast<unsigned long>(waited));
  return waited;
}

[[maybe_unused]] static BOOL seamCloseHandle(HANDLE handle) {
  // The name first: once closed, the handle's value may be given out again.
  const char *name = threadName(handle);
  const BOOL closed = CloseHandle(handle);
  ko_record_call("CloseHandle(%s) = %d", name, closed);
  return closed;
}

[[maybe_unused]] static void seamDeleteCriticalSection(CRITICAL_SECTION *section) {
  DeleteCriticalSection(section);
  ko_record_call("DeleteCriticalSection(%s)", sectionName(section));
}

[[maybe_unused]] static int seamPuts(const char *text) {
  ko_record_puts(text);
  return puts(text);
}

#define InitializeCriticalSectionAndSpinCount seamInitializeCriticalSectionAndSpinCount
#define CreateThread seamCreateThread
#define WaitForSingleObject seamWaitForSingleObject
#define CloseHandle seamCloseHandle
#define DeleteCriticalSection seamDeleteCriticalSection
#define puts seamPuts
#include "../../programs/testwin.cpp"
