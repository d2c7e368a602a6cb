// What the POSIX layer costs beside the calls it passes through and beside the
// standard library's threads, each case next to its baselines in one run.
// The layer is taken in as text, as the programs take it.
#include "../thread/kothreadpthread.cpp"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

// With --pin=1 the k-th thread of a case runs alone on the (1 + k)-th of the
// cores the run may use (the first takes most of the machine's interrupts),
// wrapping round when there are few; the threads a case creates inherit their
// creator's core. With --pin=0 the threads run wherever the system puts them
// among those cores.
bool pinning = false;

// The cores the process may use, as it started: a run confined to some cores
// (taskset) pins within them.
std::vector<size_t> allowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<size_t> cores;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cores;
  for (size_t c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cores.push_back(c);
  }
  return cores;
}
const std::vector<size_t> cores = allowedCores();

void place(benchmark::State &state) {
  if (!pinning || cores.empty()) return;
  const size_t count = cores.size();
  const size_t k = static_cast<size_t>(state.thread_index());
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cores[count > 4 ? (1 + k) % count : k % count], &set);
  if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) {
    state.SkipWithError("pthread_setaffinity_np failed");
  }
}

// One mutex for the layer and the raw calls, so both touch the same line.
pthread_mutex_t sharedMutex = PTHREAD_MUTEX_INITIALIZER;
std::mutex sharedStdMutex;

void *idle(void *arg) { return arg; }
void idleStd() {}

// --- lock + unlock: uncontended, and with 2 and 4 threads on one lock -------

void lock_layer(benchmark::State &state) {
  place(state);
  for (auto _ : state) {
    lockSection(&sharedMutex);
    unlockSection(&sharedMutex);
  }
}

void lock_raw(benchmark::State &state) {
  place(state);
  for (auto _ : state) {
    (void)pthread_mutex_lock(&sharedMutex);
    (void)pthread_mutex_unlock(&sharedMutex);
  }
}

void lock_std(benchmark::State &state) {
  place(state);
  for (auto _ : state) {
    sharedStdMutex.lock();
    sharedStdMutex.unlock();
  }
}

// --- create + join of one thread ----------------------------------------------

void create_layer(benchmark::State &state) {
  place(state);
  for (auto _ : state) {
    pthread_t thread;
    const ThreadValue value = createThread(&thread, idle, nullptr);
    if (value < 0) {
      state.SkipWithError("createThread failed");
      break;
    }
    joinThread(value, nullptr);
  }
}

void create_raw(benchmark::State &state) {
  place(state);
  for (auto _ : state) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, idle, nullptr) != 0) {
      state.SkipWithError("pthread_create failed");
      break;
    }
    pthread_join(thread, nullptr);
  }
}

void create_std(benchmark::State &state) {
  place(state);
  for (auto _ : state) {
    std::thread thread(idleStd);
    thread.join();
  }
}

// --- yield ----------------------------------------------------------------------

void yield_layer(benchmark::State &state) {
  place(state);
  for (auto _ : state) benchmark::DoNotOptimize(yieldThread());
}

void yield_raw(benchmark::State &state) {
  place(state);
  for (auto _ : state) benchmark::DoNotOptimize(sched_yield());
}

// --- growth: create N threads, then join all N -------------------------------------

void growth_layer(benchmark::State &state) {
  place(state);
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<pthread_t> threads(n);
  std::vector<ThreadValue> values(n);
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) {
      values[i] = createThread(&threads[i], idle, nullptr);
      if (values[i] < 0) {
        state.SkipWithError("createThread failed");
        for (size_t j = 0; j < i; ++j) joinThread(values[j], nullptr);
        return;
      }
    }
    for (size_t i = 0; i < n; ++i) joinThread(values[i], nullptr);
  }
}

void growth_raw(benchmark::State &state) {
  place(state);
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<pthread_t> threads(n);
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) {
      if (pthread_create(&threads[i], nullptr, idle, nullptr) != 0) {
        state.SkipWithError("pthread_create failed");
        for (size_t j = 0; j < i; ++j) pthread_join(threads[j], nullptr);
        return;
      }
    }
    for (size_t i = 0; i < n; ++i) pthread_join(threads[i], nullptr);
  }
}

void growth_std(benchmark::State &state) {
  place(state);
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) threads.emplace_back(idleStd);
    for (std::thread &thread : threads) thread.join();
    threads.clear();
  }
}

}  // namespace

// Wall time throughout: a contended lock or a thread start is waiting, which
// CPU time would not show.
BENCHMARK(lock_layer)->UseRealTime()->Threads(1)->Threads(2)->Threads(4);
BENCHMARK(lock_raw)->UseRealTime()->Threads(1)->Threads(2)->Threads(4);
BENCHMARK(lock_std)->UseRealTime()->Threads(1)->Threads(2)->Threads(4);
BENCHMARK(create_layer)->UseRealTime();
BENCHMARK(create_raw)->UseRealTime();
BENCHMARK(create_std)->UseRealTime();
BENCHMARK(yield_layer)->UseRealTime();
BENCHMARK(yield_raw)->UseRealTime();
BENCHMARK(growth_layer)->UseRealTime()->RangeMultiplier(4)->Range(1, 1024);
BENCHMARK(growth_raw)->UseRealTime()->RangeMultiplier(4)->Range(1, 1024);
BENCHMARK(growth_std)->UseRealTime()->RangeMultiplier(4)->Range(1, 1024);

int main(int argc, char **argv) {
  // --pin=0|1 is ours; the rest goes to the benchmark library.
  std::vector<char *> rest;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "--pin=", 6) == 0) {
      pinning = strcmp(argv[i] + 6, "1") == 0;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
