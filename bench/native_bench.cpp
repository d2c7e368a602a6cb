// What the POSIX layer costs beside the calls it passes through and beside the
// standard library's threads, each case next to its baselines in one run.
// The layer is taken in as text, as the programs take it.
#include "../thread/kothreadpthread.cpp"

#include <benchmark/benchmark.h>

#include "groups.h"
#include "pinning.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

// One mutex for the layer and the raw calls, so both touch the same line.
pthread_mutex_t sharedMutex = PTHREAD_MUTEX_INITIALIZER;
std::mutex sharedStdMutex;

void *idle(void *arg) { return arg; }
void idleStd() {}

// The policies a case runs over: the layer, the raw calls it passes through,
// and the standard library. Each names its case as the samples do.
struct Layer {
  static constexpr const char *name = "layer";
  static constexpr const char *create = "createThread";
  static void lock() { lockSection(&sharedMutex); }
  static void unlock() { unlockSection(&sharedMutex); }
  struct Thread {
    pthread_t id;
    ThreadValue value;
  };
  static bool start(Thread &thread) {
    thread.value = createThread(&thread.id, idle, nullptr);
    return thread.value >= 0;
  }
  static void join(const Thread &thread) { joinThread(thread.value, nullptr); }
  static int yield() { return yieldThread(); }
};

struct Raw {
  static constexpr const char *name = "raw";
  static constexpr const char *create = "pthread_create";
  static void lock() { (void)pthread_mutex_lock(&sharedMutex); }
  static void unlock() { (void)pthread_mutex_unlock(&sharedMutex); }
  using Thread = pthread_t;
  static bool start(Thread &thread) { return pthread_create(&thread, nullptr, idle, nullptr) == 0; }
  static void join(const Thread &thread) { pthread_join(thread, nullptr); }
  static int yield() { return sched_yield(); }
};

// No yield: the table times none (it is sched_yield itself).
struct Std {
  static constexpr const char *name = "std";
  static constexpr const char *create = "std::thread";
  static void lock() { sharedStdMutex.lock(); }
  static void unlock() { sharedStdMutex.unlock(); }
  using Thread = std::thread;
  static bool start(Thread &thread) {
    thread = std::thread(idleStd);
    return true;
  }
  static void join(Thread &thread) { thread.join(); }
};

// Every case's first argument says whether its threads are pinned, each to
// its core of those the run may use (pinning.h); the threads a case creates
// inherit their creator's core.
std::vector<size_t> allowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<size_t> allowed;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return allowed;
  for (size_t c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) allowed.push_back(c);
  }
  return allowed;
}
const std::vector<size_t> cores = allowedCores();

void place(benchmark::State &state) {
  if (cores.empty()) return;
  const size_t count = cores.size();
  const size_t k = static_cast<size_t>(state.thread_index());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (state.range(0) != 0) {
    CPU_SET(cores[pinning::coreOf(k, count)], &set);
  } else {
    for (size_t core : cores) CPU_SET(core, &set);
  }
  if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) {
    state.SkipWithError("pthread_setaffinity_np failed");
  }
}

// lock + unlock, on as many threads as the case runs at, all on one lock.
template <class P>
void lock(benchmark::State &state) {
  place(state);
  for (auto _ : state) {
    P::lock();
    P::unlock();
  }
}

// create + join, `n` threads at a time (the second argument): all created,
// then all joined.
template <class P>
void createJoin(benchmark::State &state) {
  place(state);
  const size_t n = static_cast<size_t>(state.range(1));
  std::vector<typename P::Thread> threads(n);
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) {
      if (!P::start(threads[i])) {
        state.SkipWithError((std::string(P::create) + " failed").c_str());
        for (size_t j = 0; j < i; ++j) P::join(threads[j]);
        return;
      }
    }
    for (size_t i = 0; i < n; ++i) P::join(threads[i]);
  }
}

template <class P>
void yield(benchmark::State &state) {
  place(state);
  for (auto _ : state) benchmark::DoNotOptimize(P::yield());
}

// A group's case, named operation<case>/pin:P[/n:N]/real_time[/threads:T]
// so that the samples read each part by its name. Wall time throughout: a
// contended lock or a thread start is waiting, which CPU time would not show.
template <class P>
void add(const groups::Group &group) {
  const std::string operation = group.operation, parameter = group.parameter;
  const std::string name = operation + "<" + P::name + ">";
  benchmark::internal::Benchmark *b = nullptr;
  if (operation == "lock") {
    b = benchmark::RegisterBenchmark(name.c_str(), lock<P>);
  } else if (operation == "create" || operation == "growth") {
    b = benchmark::RegisterBenchmark(name.c_str(), createJoin<P>);
  } else if constexpr (!std::is_same_v<P, Std>) {
    b = benchmark::RegisterBenchmark(name.c_str(), yield<P>);
  }
  if (b == nullptr) {
    fprintf(stderr, "FAILED no %s case for %s\n", name.c_str(), operation.c_str());
    exit(1);
  }
  b->UseRealTime();
  if (parameter == "n") {
    b->ArgNames({"pin", "n"});
  } else {
    b->ArgNames({"pin"});
  }
  for (long pin : {1L, 0L}) {
    if (parameter == "n") {
      for (long n : group.values) b->Args({pin, n});
    } else {
      b->Arg(pin);
    }
  }
  if (parameter == "threads") {
    for (long threads : group.values) b->Threads(static_cast<int>(threads));
  }
}

}  // namespace

int main(int argc, char **argv) {
  for (const groups::Group &group : groups::all) {
    for (const char *c : group.cases) {
      const std::string name = c;
      if (name == Layer::name) add<Layer>(group);
      if (name == Raw::name) add<Raw>(group);
      if (name == Std::name) add<Std>(group);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
