// The Win32 thread layer's contract, on 32-bit and 64-bit Windows.
#include <windows.h>

#include <atomic>

namespace {

// Every wait in these tests gives up after this long, so a fault fails the
// test instead of hanging it.
constexpr DWORD kWaitLimitMs = 20000;

// What the layer handed to kernel32, and what kernel32 is made to answer.
struct Seams {
  // CreateThread
  LPSECURITY_ATTRIBUTES security;
  SIZE_T stackSize;
  LPTHREAD_START_ROUTINE routine;
  void *arg;
  DWORD flags;
  DWORD *threadId;
  HANDLE created;        // what the real call returned
  bool createFails;      // answer NULL with lastError set
  DWORD lastError;
  HANDLE fakeHandle;     // when set: answered without starting a thread
  // WaitForSingleObject
  int waits;
  HANDLE waitedOn;
  DWORD timeout;
  bool waitAnswered;     // answer waitResult instead of waiting
  DWORD waitResult;
  // GetExitCodeThread
  int exitCodeFetches;
  HANDLE fetchedFrom;
  // SwitchToThread
  int switches;
  BOOL switchResult;
  // InitializeCriticalSectionAndSpinCount, DeleteCriticalSection
  CRITICAL_SECTION *initialised;
  DWORD spinCount;
  bool initFails;
  CRITICAL_SECTION *deleted;
};
Seams seams;

HANDLE seamCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize,
                        LPTHREAD_START_ROUTINE routine, void *arg, DWORD flags, DWORD *threadId) {
  seams.security = security;
  seams.stackSize = stackSize;
  seams.routine = routine;
  seams.arg = arg;
  seams.flags = flags;
  seams.threadId = threadId;
  if (seams.createFails) {
    SetLastError(seams.lastError);
    return NULL;
  }
  if (seams.fakeHandle != NULL) return seams.fakeHandle;
  seams.created = CreateThread(security, stackSize, routine, arg, flags, threadId);
  return seams.created;
}

DWORD seamWaitForSingleObject(HANDLE handle, DWORD timeout) {
  ++seams.waits;
  seams.waitedOn = handle;
  seams.timeout = timeout;
  if (seams.waitAnswered) return seams.waitResult;
  return WaitForSingleObject(handle, timeout == INFINITE ? kWaitLimitMs : timeout);
}

BOOL seamGetExitCodeThread(HANDLE handle, DWORD *exitCode) {
  ++seams.exitCodeFetches;
  seams.fetchedFrom = handle;
  return GetExitCodeThread(handle, exitCode);
}

BOOL seamSwitchToThread(void) {
  ++seams.switches;
  return seams.switchResult;
}

BOOL seamInitializeCriticalSectionAndSpinCount(CRITICAL_SECTION *section, DWORD spinCount) {
  seams.initialised = section;
  seams.spinCount = spinCount;
  if (seams.initFails) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return InitializeCriticalSectionAndSpinCount(section, spinCount);
}

void seamDeleteCriticalSection(CRITICAL_SECTION *section) {
  seams.deleted = section;
  DeleteCriticalSection(section);
}

}  // namespace

#define CreateThread seamCreateThread
#define WaitForSingleObject seamWaitForSingleObject
#define GetExitCodeThread seamGetExitCodeThread
#define SwitchToThread seamSwitchToThread
#define InitializeCriticalSectionAndSpinCount seamInitializeCriticalSectionAndSpinCount
#define DeleteCriticalSection seamDeleteCriticalSection
#include "../../thread/kothreadwin.cpp"
#undef CreateThread
#undef WaitForSingleObject
#undef GetExitCodeThread
#undef SwitchToThread
#undef InitializeCriticalSectionAndSpinCount
#undef DeleteCriticalSection

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// GetLastError holds this before a call whose result must be the platform
// call's own: a layer that answered GetLastError() instead returns 0x2A2A,
// which no checked result is. Without it the last error is often 0, and a
// join that answered it would pass as WAIT_OBJECT_0.
constexpr DWORD kLastErrorMarker = 0x2A2A;

class Win32Layer : public ::testing::Test {
 protected:
  void SetUp() override { seams = Seams{}; }
  void TearDown() override {
    for (HANDLE h : toClose_) CloseHandle(h);
  }
  // The test owns the handle, as the layer's caller does.
  HANDLE own(ThreadValue value) {
    HANDLE handle = reinterpret_cast<HANDLE>(value);
    toClose_.push_back(handle);
    return handle;
  }

 private:
  std::vector<HANDLE> toClose_;
};

DWORD WINAPI returnArgAsCode(void *arg) {
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(arg));
}

DWORD WINAPI exitWithArgAsCode(void *arg) {
  exitThread(static_cast<DWORD>(reinterpret_cast<uintptr_t>(arg)));
}

TEST_F(Win32Layer, CreateThreadAsksForASmallStackReservationAndNothingElse) {
  int marker = 0;
  DWORD id = 0;
  const ThreadValue value = createThread(&id, returnArgAsCode, &marker);
  ASSERT_NE(value, -1);
  own(value);
  EXPECT_EQ(seams.security, nullptr);
  EXPECT_EQ(seams.stackSize, 1u);
  EXPECT_EQ(seams.flags, static_cast<DWORD>(STACK_SIZE_PARAM_IS_A_RESERVATION));
  EXPECT_EQ(seams.routine, &returnArgAsCode);
  EXPECT_EQ(seams.arg, &marker);
  EXPECT_EQ(seams.threadId, &id);
  EXPECT_EQ(value, reinterpret_cast<ThreadValue>(seams.created));
  EXPECT_EQ(joinThread(value, nullptr), WAIT_OBJECT_0);
}

DWORD seenInside;
DWORD WINAPI noteSelf(void *) {
  seenInside = selfThread();
  return 0;
}

TEST_F(Win32Layer, SelfThreadIsTheIdentifierWrittenOutNotTheHandle) {
  DWORD id = 0;
  const ThreadValue value = createThread(&id, noteSelf, nullptr);
  ASSERT_GE(value, 0);
  own(value);
  ASSERT_EQ(joinThread(value, nullptr), WAIT_OBJECT_0);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(seenInside, id);
  EXPECT_NE(static_cast<ThreadValue>(seenInside), value);
  EXPECT_NE(selfThread(), id);
  EXPECT_EQ(selfThread(), GetCurrentThreadId());
}

// Whatever CreateThread's last error, a failed creation is exactly -1, and
// that error is still there for the caller to read.
class Win32CreateThreadFailure : public Win32Layer, public ::testing::WithParamInterface<DWORD> {};

TEST_P(Win32CreateThreadFailure, ReturnsMinusOneAndLeavesTheLastError) {
  seams.createFails = true;
  seams.lastError = GetParam();
  DWORD id = 0;
  EXPECT_EQ(createThread(&id, returnArgAsCode, nullptr), -1);
  EXPECT_EQ(GetLastError(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(LastErrors, Win32CreateThreadFailure,
                         ::testing::Values(ERROR_SUCCESS, ERROR_NOT_ENOUGH_MEMORY,
                                           ERROR_INVALID_PARAMETER, ERROR_ACCESS_DENIED,
                                           0x80000000u, 0xFFFFFFFFu));

// Handles at the edges of the thread value's width come back to the wait and
// the exit-code fetch unchanged; on Win64 that takes the upper 32 bits too.
class Win32HandleWidth : public Win32Layer, public ::testing::WithParamInterface<uintptr_t> {};

TEST_P(Win32HandleWidth, TheHandleReachesTheJoinUnchanged) {
  HANDLE handle = reinterpret_cast<HANDLE>(GetParam());
  seams.fakeHandle = handle;
  seams.waitAnswered = true;
  seams.waitResult = WAIT_OBJECT_0;
  DWORD id = 0, code = 0;
  const ThreadValue value = createThread(&id, returnArgAsCode, nullptr);
  EXPECT_GE(value, 0);
  EXPECT_EQ(reinterpret_cast<HANDLE>(value), handle);
  EXPECT_EQ(joinThread(value, &code), WAIT_OBJECT_0);
  EXPECT_EQ(seams.waitedOn, handle);
  EXPECT_EQ(seams.fetchedFrom, handle);
}

static_assert(sizeof(ThreadValue) == sizeof(void *), "a thread value is pointer-wide");

// The width is printed for the table of targets, which reads the line
// (harness/targets.py). A real handle must come back through the value to the
// wait and to CloseHandle.
TEST_F(Win32Layer, ThreadValueCarriesARealHandleToTheJoinAndTheClose) {
  const int bits = static_cast<int>(sizeof(ThreadValue) * CHAR_BIT);
  printf("thread value width: %d bits (HANDLE: %d bits)\n", bits,
         static_cast<int>(sizeof(HANDLE) * CHAR_BIT));
  DWORD id = 0, code = 0;
  const ThreadValue value = createThread(&id, returnArgAsCode, reinterpret_cast<void *>(uintptr_t{5}));
  ASSERT_GE(value, 0);
  EXPECT_EQ(joinThread(value, &code), WAIT_OBJECT_0);
  EXPECT_EQ(code, 5u);
  EXPECT_TRUE(CloseHandle(reinterpret_cast<HANDLE>(value)));
}

#if defined(_WIN64)
INSTANTIATE_TEST_SUITE_P(Values, Win32HandleWidth,
                         ::testing::Values(uintptr_t{0x4}, uintptr_t{0x7FFFFFFC},
                                           uintptr_t{0x123400000040}, uintptr_t{0x7FFFFFFFFFFFFFF0}));
#else
INSTANTIATE_TEST_SUITE_P(Values, Win32HandleWidth,
                         ::testing::Values(uintptr_t{0x4}, uintptr_t{0x1234}, uintptr_t{0x7FFFFFFC}));
#endif

struct JoinCase {
  const char *name;
  LPTHREAD_START_ROUTINE routine;
  DWORD code;
  bool askForCode;
};

void PrintTo(const JoinCase &c, std::ostream *os) { *os << c.name; }

class Win32JoinThread : public Win32Layer, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(Win32JoinThread, WaitsWithoutLimitAndFetchesTheCodeOnlyWhenAsked) {
  const JoinCase &c = GetParam();
  DWORD id = 0;
  const ThreadValue value =
      createThread(&id, c.routine, reinterpret_cast<void *>(static_cast<uintptr_t>(c.code)));
  ASSERT_GE(value, 0);
  own(value);
  DWORD code = kLastErrorMarker;
  SetLastError(kLastErrorMarker);
  EXPECT_EQ(joinThread(value, c.askForCode ? &code : nullptr), WAIT_OBJECT_0);
  EXPECT_EQ(seams.waits, 1);
  EXPECT_EQ(seams.timeout, INFINITE);
  EXPECT_EQ(seams.waitedOn, reinterpret_cast<HANDLE>(value));
  if (c.askForCode) {
    EXPECT_EQ(seams.exitCodeFetches, 1);
    EXPECT_EQ(code, c.code);
  } else {
    EXPECT_EQ(seams.exitCodeFetches, 0);
    EXPECT_EQ(code, kLastErrorMarker);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, Win32JoinThread,
    ::testing::Values(JoinCase{"RoutineResult", returnArgAsCode, 42, true},
                      JoinCase{"ExitThreadCode", exitWithArgAsCode, 77, true},
                      JoinCase{"HighBitCode", exitWithArgAsCode, 0xC0000005u, true},
                      JoinCase{"RoutineResultNotAsked", returnArgAsCode, 42, false},
                      JoinCase{"ExitThreadCodeNotAsked", exitWithArgAsCode, 77, false}),
    [](const ::testing::TestParamInfo<JoinCase> &param) { return std::string(param.param.name); });

// A failed or abandoned wait is handed back as it is, and the exit code is
// still fetched.
class Win32JoinWaitResult : public Win32Layer, public ::testing::WithParamInterface<DWORD> {};

TEST_P(Win32JoinWaitResult, IsReturnedUnchanged) {
  DWORD id = 0;
  const ThreadValue value = createThread(&id, returnArgAsCode, reinterpret_cast<void *>(uintptr_t{9}));
  ASSERT_GE(value, 0);
  HANDLE handle = own(value);
  ASSERT_EQ(WaitForSingleObject(handle, kWaitLimitMs), WAIT_OBJECT_0);
  seams.waitAnswered = true;
  seams.waitResult = GetParam();
  DWORD code = 0;
  SetLastError(kLastErrorMarker);
  EXPECT_EQ(joinThread(value, &code), GetParam());
  EXPECT_EQ(seams.fetchedFrom, handle);
  EXPECT_EQ(code, 9u);
}

INSTANTIATE_TEST_SUITE_P(Results, Win32JoinWaitResult,
                         ::testing::Values(WAIT_FAILED, WAIT_TIMEOUT, WAIT_ABANDONED));

class Win32YieldThread : public Win32Layer, public ::testing::WithParamInterface<BOOL> {};

TEST_P(Win32YieldThread, ReturnsWhatSwitchToThreadReturns) {
  seams.switchResult = GetParam();
  SetLastError(kLastErrorMarker);
  EXPECT_EQ(yieldThread(), GetParam());
  EXPECT_EQ(seams.switches, 1);
}

INSTANTIATE_TEST_SUITE_P(Results, Win32YieldThread, ::testing::Values(TRUE, FALSE));

struct SectionCase {
  DWORD spinCount;
  bool fails;
};

void PrintTo(const SectionCase &c, std::ostream *os) {
  *os << c.spinCount << (c.fails ? " failing" : "");
}

class Win32NewSection : public Win32Layer, public ::testing::WithParamInterface<SectionCase> {};

TEST_P(Win32NewSection, PassesItsSpinCountAndReturnsThePlatformsResult) {
  const SectionCase &c = GetParam();
  seams.initFails = c.fails;
  CRITICAL_SECTION section;
  const BOOL made = newSection(&section, c.spinCount);
  EXPECT_EQ(seams.initialised, &section);
  EXPECT_EQ(seams.spinCount, c.spinCount);
  if (c.fails) {
    EXPECT_EQ(made, FALSE);
  } else {
    EXPECT_NE(made, FALSE);
    freeSection(&section);
    EXPECT_EQ(seams.deleted, &section);
  }
}

INSTANTIATE_TEST_SUITE_P(SpinCounts, Win32NewSection,
                         ::testing::Values(SectionCase{0, false}, SectionCase{1024, false},
                                           SectionCase{0x00FFFFFF, false}, SectionCase{1024, true}));

namespace exclusion {
constexpr int kThreads = 4;
constexpr int kRounds = 20000;
CRITICAL_SECTION section;
long total;
std::atomic<int> inside{0};
std::atomic<int> overlaps{0};

DWORD WINAPI worker(void *) {
  for (int i = 0; i < kRounds; ++i) {
    lockSection(&section);
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    // A plain read-modify-write with a yield in the middle loses counts
    // unless the section keeps the others out.
    const long seen = total;
    if (i % 512 == 0) Sleep(0);
    total = seen + 1;
    inside.fetch_sub(1);
    unlockSection(&section);
  }
  return 0;
}
}  // namespace exclusion

TEST_F(Win32Layer, SectionExcludesEveryOtherThread) {
  using namespace exclusion;
  ASSERT_NE(newSection(&section, 1024), FALSE);
  ThreadValue values[kThreads];
  DWORD ids[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    values[t] = createThread(&ids[t], worker, nullptr);
    ASSERT_GE(values[t], 0);
    own(values[t]);
  }
  for (ThreadValue v : values) ASSERT_EQ(joinThread(v, nullptr), WAIT_OBJECT_0);
  freeSection(&section);
  EXPECT_EQ(total, static_cast<long>(kThreads) * kRounds);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST_F(Win32Layer, FooWritesTheUnitNameAndAnEmptyLine) {
  ::testing::internal::CaptureStdout();
  foo();
  fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "kothreadwin\n\n");
}

}  // namespace
