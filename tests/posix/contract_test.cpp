// The POSIX thread layer's contract, on every target it is built for.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#if defined(__linux__)
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include "unused_uid.h"
#endif

// Creation can be made to fail with a chosen error number.
static int injectedCreateError = 0;
static int contractCreate(pthread_t *thread, const pthread_attr_t *attr, void *(*fn)(void *),
                          void *arg) {
  if (injectedCreateError != 0) return injectedCreateError;
  return pthread_create(thread, attr, fn, arg);
}
#define pthread_create contractCreate
#include "../../thread/kothreadpthread.cpp"
#undef pthread_create

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWaitLimit = std::chrono::seconds(20);

// Every wait in these tests gives up after kWaitLimit, so a fault fails the
// test instead of hanging it.
bool waitFor(const std::atomic<bool> &flag) {
  const auto deadline = Clock::now() + kWaitLimit;
  while (!flag.load()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int routineResult;   // the address a routine returns
int exitResult;      // the address a thread gives to exitThread

void *returnResult(void *) { return &routineResult; }
void *exitWithResult(void *) { exitThread(&exitResult); }

TEST(CreateThread, ValueIsTheOutLocationAndWhatTheThreadSeesAsItself) {
  static ThreadValue seenInside;
  pthread_t out{};
  const ThreadValue value = createThread(
      &out, [](void *) -> void * { seenInside = selfThread(); return nullptr; }, nullptr);
  ASSERT_GE(value, 0);
  EXPECT_EQ(value, static_cast<ThreadValue>(out));
  ASSERT_EQ(joinThread(value, nullptr), 0);
  EXPECT_EQ(seenInside, value);
}

TEST(CreateThread, PassesTheArgumentUnchanged) {
  int marker = 0;
  pthread_t out;
  const ThreadValue value = createThread(&out, [](void *arg) -> void * { return arg; }, &marker);
  ASSERT_GE(value, 0);
  void *result = nullptr;
  ASSERT_EQ(joinThread(value, &result), 0);
  EXPECT_EQ(result, &marker);
}

class CreateThreadFailure : public ::testing::TestWithParam<int> {
 protected:
  void TearDown() override { injectedCreateError = 0; }
};

TEST_P(CreateThreadFailure, ReturnsTheNegatedErrorNumber) {
  injectedCreateError = GetParam();
  pthread_t out;
  EXPECT_EQ(createThread(&out, returnResult, nullptr), -static_cast<ThreadValue>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(ErrorNumbers, CreateThreadFailure, ::testing::Values(EAGAIN, EPERM, EINVAL));

struct JoinCase {
  const char *name;
  void *(*routine)(void *);
  void *expected;
  bool nullLocation;
};

void PrintTo(const JoinCase &c, std::ostream *os) { *os << c.name; }

class JoinThread : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinThread, WaitsAndStoresTheThreadsResultWhenAsked) {
  const JoinCase &c = GetParam();
  pthread_t out;
  const ThreadValue value = createThread(&out, c.routine, nullptr);
  ASSERT_GE(value, 0);
  if (c.nullLocation) {
    EXPECT_EQ(joinThread(value, nullptr), 0);
  } else {
    void *result = nullptr;
    EXPECT_EQ(joinThread(value, &result), 0);
    EXPECT_EQ(result, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Results, JoinThread,
    ::testing::Values(JoinCase{"RoutineResult", returnResult, &routineResult, false},
                      JoinCase{"ExitThreadValue", exitWithResult, &exitResult, false},
                      JoinCase{"RoutineResultDiscarded", returnResult, nullptr, true},
                      JoinCase{"ExitThreadValueDiscarded", exitWithResult, nullptr, true}),
    [](const ::testing::TestParamInfo<JoinCase> &param) { return std::string(param.param.name); });

TEST(JoinThread, AcceptsAValueFromAnotherThread) {
  static std::atomic<bool> release{false};
  static ThreadValue target;
  static int joinedResult;
  static void *targetResult;

  pthread_t targetOut, joinerOut;
  target = createThread(&targetOut, [](void *) -> void * {
        return waitFor(release) ? &routineResult : nullptr;
      }, nullptr);
  ASSERT_GE(target, 0);
  const ThreadValue joiner = createThread(&joinerOut, [](void *) -> void * {
        joinedResult = joinThread(target, &targetResult);
        return nullptr;
      }, nullptr);
  ASSERT_GE(joiner, 0);
  release = true;
  ASSERT_EQ(joinThread(joiner, nullptr), 0);
  EXPECT_EQ(joinedResult, 0);
  EXPECT_EQ(targetResult, &routineResult);
}

TEST(YieldThread, ReturnsZero) { EXPECT_EQ(yieldThread(), 0); }

TEST(Section, ExcludesEveryOtherThread) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  static pthread_mutex_t section = PTHREAD_MUTEX_INITIALIZER;
  static long total;
  static std::atomic<int> inside{0};
  static std::atomic<int> overlaps{0};

  auto worker = [](void *) -> void * {
    for (int i = 0; i < kRounds; ++i) {
      lockSection(&section);
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      // A plain read-modify-write with a yield in the middle loses counts
      // unless the section keeps the others out.
      const long seen = total;
      if (i % 512 == 0) yieldThread();
      total = seen + 1;
      inside.fetch_sub(1);
      unlockSection(&section);
    }
    return nullptr;
  };

  pthread_t out[kThreads];
  ThreadValue values[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    values[t] = createThread(&out[t], worker, nullptr);
    ASSERT_GE(values[t], 0);
  }
  for (ThreadValue v : values) ASSERT_EQ(joinThread(v, nullptr), 0);
  EXPECT_EQ(total, static_cast<long>(kThreads) * kRounds);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(ThreadValue, CarriesTheThreadsIdUnchangedAndNonNegative) {
  // The width is printed for the table of targets, which reads the line
  // (harness/targets.py). The checks below fail on a target where it is too
  // narrow. A 32-bit value would come out negative on i386 Linux, whose
  // pthread_t values lie above 2^31.
  const int bits = static_cast<int>(sizeof(ThreadValue) * CHAR_BIT);
  printf("thread value width: %d bits (pthread_t: %d bits)\n", bits,
         static_cast<int>(sizeof(pthread_t) * CHAR_BIT));
  const ThreadValue self = selfThread();
  EXPECT_GE(self, 0);
  EXPECT_TRUE(pthread_equal(static_cast<pthread_t>(self), pthread_self()));
}

#if defined(__linux__)
// Real exhaustion rather than an injected error: a child process sets a
// resource limit that leaves no room for one more thread, and createThread
// must hand back what pthread_create then reports, EAGAIN negated.

[[noreturn]] void failSetUp(const char *what) {
  perror(what);
  _exit(3);
}

// The process limit holds only for an unprivileged user, so the child becomes
// an unused one (unused_uid.h), and then may have no process besides itself.
void limitProcessesToThisOne() {
  const uid_t uid = ko_unused_uid(getpid());
  if (setgroups(0, nullptr) != 0) failSetUp("setgroups");
  if (setresgid(uid, uid, uid) != 0) failSetUp("setresgid");
  if (setresuid(uid, uid, uid) != 0) failSetUp("setresuid");
  const rlimit one = {1, 1};
  if (setrlimit(RLIMIT_NPROC, &one) != 0) failSetUp("setrlimit");
}

// Room for half a default thread stack beyond what the process maps now.
void limitAddressSpaceBelowAStack() {
  pthread_attr_t defaults;
  size_t stackSize = 0;
  if (pthread_getattr_default_np(&defaults) != 0 ||
      pthread_attr_getstacksize(&defaults, &stackSize) != 0)
    failSetUp("default thread attributes");
  unsigned long pages = 0;
  FILE *statm = fopen("/proc/self/statm", "r");
  if (statm == nullptr || fscanf(statm, "%lu", &pages) != 1) failSetUp("/proc/self/statm");
  fclose(statm);
  const rlim_t mapped = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  const rlimit room = {mapped + stackSize / 2, mapped + stackSize / 2};
  if (setrlimit(RLIMIT_AS, &room) != 0) failSetUp("setrlimit");
}

[[noreturn]] void createUnderLimit(void (*limit)()) {
  limit();
  pthread_t out;
  const ThreadValue value = createThread(&out, returnResult, nullptr);
  fprintf(stderr, "createThread returned %" PRIdTHREAD "\n", value);
  _exit(value < 0 ? 0 : 1);
}

struct LimitCase {
  const char *name;
  void (*limit)();
  const char *cannotRunBecause;  // null where the case can run
};

void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }

const char *needsRoot() {
  return geteuid() == 0 ? nullptr : "switching to an unused uid needs root";
}

const char *needsPlainAddressSpace() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return "the sanitizer run-time reserves most of the address space at start-up";
#else
  return nullptr;
#endif
}

class RealLimit : public ::testing::TestWithParam<LimitCase> {};

// How the build's programs run, as its manifest (KO_MANIFEST) says: the
// string after "kind" in its runner. Empty without a manifest, as in a boot
// of the target's own kernel, where the program runs itself.
std::string runnerKind() {
  const char *path = getenv("KO_MANIFEST");
  if (path == nullptr) return "";
  std::ifstream file(path);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const size_t kind = text.find("\"kind\"", text.find("\"runner\""));
  const size_t open = text.find('"', text.find(':', kind));
  const size_t close = text.find('"', open + 1);
  if (kind == std::string::npos || open == std::string::npos || close == std::string::npos) return "";
  return text.substr(open + 1, close - open - 1);
}

// Under qemu-user the child would be the emulator: a death test runs the
// program again without it, and qemu itself aborts under these limits.
const char *needsTheHost() {
  return runnerKind() == "qemu"
             ? "under qemu-user a death test runs the program again without the emulator"
             : nullptr;
}

TEST_P(RealLimit, CreateThreadReturnsTheNegatedEAGAIN) {
  const LimitCase &c = GetParam();
  if (needsTheHost() != nullptr) GTEST_SKIP() << needsTheHost();
  if (c.cannotRunBecause != nullptr) GTEST_SKIP() << c.cannotRunBecause;
  // A fresh process for the child: a forked one could reuse a cached stack.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(createUnderLimit(c.limit), ::testing::ExitedWithCode(0),
              "createThread returned " + std::to_string(-EAGAIN) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Limits, RealLimit,
    ::testing::Values(LimitCase{"ProcessLimit", limitProcessesToThisOne, needsRoot()},
                      LimitCase{"AddressSpaceLimit", limitAddressSpaceBelowAStack,
                                needsPlainAddressSpace()}),
    [](const ::testing::TestParamInfo<LimitCase> &param) { return std::string(param.param.name); });
#endif

TEST(Foo, WritesTheUnitNameAndAnEmptyLine) {
  ::testing::internal::CaptureStdout();
  foo();
  fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "kothreadpthread\n\n");
}

}  // namespace
