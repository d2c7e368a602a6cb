// thread-test-win32 with its section and thread calls, its ExitProcess and its
// puts routed through a test-only seam. KO_FAIL="section" fails the section's
// initialisation, KO_FAIL="create:N" the N-th thread creation
// (fail_setting.h). Before the second creation fails, the first thread is
// waited for, so the process never ends while a thread it has just created
// is still starting (Wine crashes on that). With KO_CALLS set, each call is
// recorded (call_record.h): handles by creation order, the section and the
// routine by whether they are the program's own. A program that stops making
// one of these calls must still build, so that its record shows the call
// missing: hence [[maybe_unused]].
//
// Each worker runs under a seam routine that tells the section calls which
// worker makes them. A worker's calls are kept apart and written by the main
// thread once it has seen that worker end, so the record's order is the main
// thread's and the same on every run. A worker's first entry waits until
// every worker the program starts has reached its own. Whatever a worker does
// before it enters then meets what the other does. So an access left outside
// the section shows in the output on every run, not by chance.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include "../posix/call_record.h"
#include "../posix/fail_setting.h"

// The program's own, defined by it below.
extern CRITICAL_SECTION CriticalSection;
DWORD WINAPI MyThreadFunction(LPVOID);

// Every wait of the seam's own, and every wait of the program's, gives up
// after this long, so a fault shows in the record instead of hanging the run.
static const DWORD kWaitLimitMs = 20000;

static const char *const kThreadNames[] = {"first", "second"};
static HANDLE threads[2];
static int threadCount;

// A worker, run by seamWorker, and its section calls (call_record.h).
struct Worker {
  LPTHREAD_START_ROUTINE routine;
  void *arg;
  bool arrived;  // at its first entry
  bool written;  // to the record
  ko_kept_calls calls;
};
static Worker workers[2];
static DWORD workerIndex = TLS_OUT_OF_INDEXES;  // the running thread's Worker, if it is one
static LONG workersToCome;
static LONG arrivals;
static HANDLE allArrived;  // set by the last worker to arrive

// cppcheck-suppress constParameter ; a HANDLE is opaque, what it points to is the system's
static const char *threadName(HANDLE handle) {
  for (int i = 0; i < 2; ++i) {
    if (i < threadCount && threads[i] == handle) return kThreadNames[i];
  }
  return handle == NULL ? "NULL" : "another";
}

static const char *sectionName(const void *section) {
  return section == &CriticalSection ? "&CriticalSection" : "another section";
}

static const char *pointerName(const void *p) { return p == NULL ? "NULL" : "non-NULL"; }

// The number of the call of `call` to fail, or 0; a Win32 call sets its own error.
static int failingCall(const char *call) {
  int err = 0;
  return ko_failing_call(call, &err);
}

// Made by the main thread before the first worker starts: the workers the
// program starts are two, or those before the creation that is made to fail.
static void prepareWorkers(void) {
  const int failAt = failingCall("create");
  workersToCome = failAt >= 1 && failAt <= 2 ? failAt - 1 : 2;
  allArrived = CreateEventA(NULL, TRUE, FALSE, NULL);
  workerIndex = TlsAlloc();
}

static DWORD WINAPI seamWorker(LPVOID data) {
  Worker *worker = static_cast<Worker *>(data);
  (void)TlsSetValue(workerIndex, worker);
  return worker->routine(worker->arg);
}

static Worker *runningWorker(void) {
  if (workerIndex == TLS_OUT_OF_INDEXES) return NULL;
  return static_cast<Worker *>(TlsGetValue(workerIndex));
}

static void recordSectionCall(Worker *worker, const char *call, const CRITICAL_SECTION *section) {
  if (worker == NULL) {
    ko_record_call("%s(%s)", call, sectionName(section));
    return;
  }
  ko_keep_call(&worker->calls, call, section, 0, 0);
}

// Once the main thread has seen the worker behind this handle end.
// cppcheck-suppress constParameter ; as threadName's
static void recordWorkerCalls(HANDLE handle) {
  for (int i = 0; i < threadCount && i < 2; ++i) {
    Worker *worker = &workers[i];
    if (threads[i] != handle || worker->written) continue;
    worker->written = true;
    ko_record_kept(&worker->calls, kThreadNames[i], sectionName);
  }
}

[[maybe_unused]] static BOOL seamInitializeCriticalSectionAndSpinCount(CRITICAL_SECTION *section,
                                                                       DWORD spinCount) {
  BOOL made = FALSE;
  if (failingCall("section") == 1) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } else {
    made = InitializeCriticalSectionAndSpinCount(section, spinCount);
  }
  ko_record_call("InitializeCriticalSectionAndSpinCount(%s, %lu) = %d", sectionName(section),
                 static_cast<unsigned long>(spinCount), made);
  return made;
}

[[maybe_unused]] static void seamEnterCriticalSection(CRITICAL_SECTION *section) {
  Worker *worker = runningWorker();
  if (worker != NULL && !worker->arrived) {
    worker->arrived = true;
    if (InterlockedIncrement(&arrivals) >= workersToCome) {
      (void)SetEvent(allArrived);
    } else {
      (void)WaitForSingleObject(allArrived, kWaitLimitMs);
    }
  }
  EnterCriticalSection(section);
  recordSectionCall(worker, "EnterCriticalSection", section);
}

[[maybe_unused]] static void seamLeaveCriticalSection(CRITICAL_SECTION *section) {
  recordSectionCall(runningWorker(), "LeaveCriticalSection", section);
  LeaveCriticalSection(section);
}

[[maybe_unused]] static HANDLE seamCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize,
                                                LPTHREAD_START_ROUTINE routine, void *arg,
                                                DWORD flags, DWORD *threadId) {
  static int calls;
  const int call = ++calls;
  if (call == 1) prepareWorkers();
  HANDLE thread = NULL;
  if (call == failingCall("create")) {
    if (threadCount > 0 && WaitForSingleObject(threads[0], kWaitLimitMs) == WAIT_OBJECT_0) {
      recordWorkerCalls(threads[0]);
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } else if (threadCount < 2) {
    Worker *worker = &workers[threadCount];
    *worker = Worker{routine, arg, false, false, {}};
    thread = CreateThread(security, stackSize, seamWorker, worker, flags, threadId);
    if (thread != NULL) threads[threadCount++] = thread;
  } else {
    thread = CreateThread(security, stackSize, routine, arg, flags, threadId);
  }
  ko_record_call("CreateThread(%s, %lu, %s, %s, %#lx, %s) = %s", pointerName(security),
                 static_cast<unsigned long>(stackSize),
                 routine == MyThreadFunction ? "MyThreadFunction" : "another routine",
                 pointerName(arg), static_cast<unsigned long>(flags), pointerName(threadId),
                 threadName(thread));
  return thread;
}

[[maybe_unused]] static DWORD seamWaitForSingleObject(HANDLE handle, DWORD timeout) {
  const DWORD waited = WaitForSingleObject(handle, timeout < kWaitLimitMs ? timeout : kWaitLimitMs);
  ko_record_call("WaitForSingleObject(%s, %#lx) = %lu", threadName(handle),
                 static_cast<unsigned long>(timeout), static_cast<unsigned long>(waited));
  if (waited == WAIT_OBJECT_0) recordWorkerCalls(handle);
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

// The record's line is closed, so on disk, before the process ends.
[[maybe_unused]] [[noreturn]] static void seamExitProcess(UINT code) {
  ko_record_call("ExitProcess(%u)", code);
  ExitProcess(code);
}

[[maybe_unused]] static int seamPuts(const char *text) {
  ko_record_puts(text);
  return puts(text);
}

#define InitializeCriticalSectionAndSpinCount seamInitializeCriticalSectionAndSpinCount
#define EnterCriticalSection seamEnterCriticalSection
#define LeaveCriticalSection seamLeaveCriticalSection
#define CreateThread seamCreateThread
#define WaitForSingleObject seamWaitForSingleObject
#define CloseHandle seamCloseHandle
#define DeleteCriticalSection seamDeleteCriticalSection
#define ExitProcess seamExitProcess
#define puts seamPuts
#include "../../programs/testwin.cpp"
