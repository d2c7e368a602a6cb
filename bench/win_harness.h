// A small timing harness for the Windows builds, where Google Benchmark is not
// at hand: each case is a function that does a number of operations and
// returns the QueryPerformanceCounter ticks they took. Every case is sized
// once to a target sample length, then all cases are sampled in rounds, in a
// new order each round, so a slow spell of a shared machine falls on all of
// them alike. Every case runs with its timed threads pinned to fixed cores,
// or free, or both ways as two groups. Standard output gets every sample, in
// the columns of bench/results/samples.tsv:
//   round  name.pinned|free.group  impl  param  time
// with the time in nanoseconds per operation (per batch for growth).
#include <windows.h>

#include "groups.h"
#include "pinning.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

namespace harness {

// A case's sample: do `count` operations, return the ticks they took, or a
// negative number when an operation failed.
typedef int64_t (*SampleFn)(long count, long param);

struct Case {
  const char *group;
  const char *impl;
  long param;  // threads contending, or threads per batch
  SampleFn sample;
  bool pinned;
};

// Whether the case being sampled pins its timed threads, each to its core of
// the process's mask (pinning.h); a free thread may run on any core of the mask.
inline bool pinThreads = false;

inline void placeThread(long k) {
  DWORD_PTR process, system;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return;
  DWORD_PTR mask = process;
  if (pinThreads) {
    std::vector<DWORD> cores;
    for (DWORD c = 0; c < 8 * sizeof mask; ++c) {
      if (process & (static_cast<DWORD_PTR>(1) << c)) cores.push_back(c);
    }
    if (cores.empty()) return;
    const size_t count = cores.size(), i = static_cast<size_t>(k);
    mask = static_cast<DWORD_PTR>(1) << cores[pinning::coreOf(i, count)];
  }
  (void)SetThreadAffinityMask(GetCurrentThread(), mask);
}

// The samples of one layer and of the raw calls it passes through, one pair
// for each operation; create serves the growth groups too, as a batch of N.
// The standard-library baselines are the same for every layer and live here.
struct Pair {
  SampleFn layer, raw;
};
struct Operations {
  Pair lock, create, yield;
};

inline int64_t ticks() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

// Runs `body(count)` on `threads` threads at once (the caller is one of them)
// and returns the ticks from the common start until the last body is done;
// starting and ending the helper threads falls outside that span.
template <typename Body>
int64_t contended(long count, long threads, Body body) {
  std::atomic<long> ready{0};
  std::atomic<long> done{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> others;
  for (long i = 1; i < threads; ++i) {
    others.emplace_back([&, i] {
      placeThread(i);
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) {
      }
      body(count);
      done.fetch_add(1);
    });
  }
  while (ready.load() != threads - 1) {
  }
  const int64_t start = ticks();
  go.store(true, std::memory_order_release);
  body(count);
  while (done.load() != threads - 1) {
  }
  const int64_t end = ticks();
  for (std::thread &other : others) other.join();
  return end - start;
}

inline std::mutex sharedStdMutex;

inline void idleStd() {}

inline int64_t lockStd(long count, long threads) {
  return contended(count, threads, [](long n) {
    for (long i = 0; i < n; ++i) {
      sharedStdMutex.lock();
      sharedStdMutex.unlock();
    }
  });
}

// create + join, `batch` threads at a time: all created, then all joined.
inline int64_t createStd(long count, long batch) {
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(batch));
  const int64_t start = ticks();
  for (long c = 0; c < count; ++c) {
    for (long i = 0; i < batch; ++i) threads.emplace_back(idleStd);
    for (std::thread &thread : threads) thread.join();
    threads.clear();
  }
  return ticks() - start;
}

// Every case of the table of groups (bench/groups.py): for each group, its
// cases at each of its values, side by side.
inline std::vector<Case> tableCases(const Operations &op) {
  std::vector<Case> all;
  for (const groups::Group &group : groups::all) {
    const std::string operation = group.operation;
    const bool lock = operation == "lock";
    const Pair &pair = lock ? op.lock : operation == "yield" ? op.yield : op.create;
    for (long value : group.values) {
      for (const char *impl : group.cases) {
        const std::string name = impl;
        SampleFn sample = nullptr;
        if (name == "layer") {
          sample = pair.layer;
        } else if (name == "raw") {
          sample = pair.raw;
        } else if (name == "std" && operation != "yield") {
          sample = lock ? lockStd : createStd;
        }
        if (sample == nullptr) {
          fprintf(stderr, "FAILED no %s case for %s\n", impl, group.operation);
          exit(1);
        }
        all.push_back({group.operation, impl, value, sample, false});
      }
    }
  }
  return all;
}

// The cases asked for on the command line: every pinning asked for, and one
// group and parameter alone when they are given.
inline std::vector<Case> chosen(const std::vector<Case> &all, const char *pins,
                                const char *group, long param) {
  std::vector<Case> out;
  for (bool pinned : {true, false}) {
    if (strcmp(pins, "both") != 0 && strcmp(pins, pinned ? "pinned" : "free") != 0) continue;
    for (Case c : all) {
      if (group != nullptr && (strcmp(c.group, group) != 0 || c.param != param)) continue;
      c.pinned = pinned;
      out.push_back(c);
    }
  }
  return out;
}

// Usage: program [rounds [target-ms [name [first-round [pinned|free|both
// [group param]]]]]]; 0 rounds prints the sizing pass alone. Returns the
// process status: 0, or 1 when any operation failed.
inline int run(const std::vector<Case> &all, int argc, char **argv) {
  const long rounds = argc > 1 ? atol(argv[1]) : 15;
  const double targetMs = argc > 2 ? atof(argv[2]) : 20.0;
  const char *name = argc > 3 ? argv[3] : "wine";
  const long firstRound = argc > 4 ? atol(argv[4]) : 1;
  const std::vector<Case> selected = chosen(all, argc > 5 ? argv[5] : "both",
                                            argc > 7 ? argv[6] : nullptr,
                                            argc > 7 ? atol(argv[7]) : 0);
  const Case *cases = selected.data();
  const size_t caseCount = selected.size();
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  const double nsPerTick = 1e9 / static_cast<double>(frequency.QuadPart);
  const int64_t target = static_cast<int64_t>(targetMs * 1e6 / nsPerTick);

  // Size each case: double the count until one sample lasts the target.
  std::vector<long> counts(caseCount, 1);
  std::vector<std::vector<double>> samples(caseCount);
  std::vector<std::vector<long>> sampleRounds(caseCount);
  for (size_t i = 0; i < caseCount; ++i) {
    pinThreads = cases[i].pinned;
    placeThread(0);
    for (;;) {
      const int64_t took = cases[i].sample(counts[i], cases[i].param);
      if (took < 0) {
        fprintf(stderr, "FAILED %s %s %ld\n", cases[i].group, cases[i].impl, cases[i].param);
        return 1;
      }
      if (took >= target || counts[i] >= (1L << 28)) {
        // With no rounds asked for (a smoke pass), the sizing sample stands.
        if (rounds == 0) {
          samples[i].push_back(static_cast<double>(took) * nsPerTick /
                               static_cast<double>(counts[i]));
          sampleRounds[i].push_back(firstRound);
        }
        break;
      }
      counts[i] *= 2;
    }
  }

  // Cases of one group and parameter stand next to each other in the table
  // and are sampled back to back, so the ratios between them can be taken
  // within one round: the groups go in a new order each round, and within a
  // group the starting case turns round by round.
  std::vector<size_t> firsts;
  for (size_t i = 0; i < caseCount; ++i) {
    if (i == 0 || strcmp(cases[i].group, cases[i - 1].group) != 0 ||
        cases[i].param != cases[i - 1].param || cases[i].pinned != cases[i - 1].pinned) {
      firsts.push_back(i);
    }
  }
  std::vector<size_t> order(firsts.size());
  for (size_t g = 0; g < order.size(); ++g) order[g] = g;
  uint32_t seed = 12345u + static_cast<uint32_t>(firstRound);
  for (long round = firstRound; round < firstRound + rounds; ++round) {
    for (size_t g = order.size(); g > 1; --g) {  // Fisher-Yates with a fixed LCG
      seed = seed * 1664525u + 1013904223u;
      std::swap(order[g - 1], order[(seed >> 8) % g]);
    }
    for (size_t g : order) {
      const size_t first = firsts[g];
      const size_t size = (g + 1 < firsts.size() ? firsts[g + 1] : caseCount) - first;
      for (size_t k = 0; k < size; ++k) {
        const size_t i = first + (k + static_cast<size_t>(round)) % size;
        pinThreads = cases[i].pinned;
        placeThread(0);
        const int64_t took = cases[i].sample(counts[i], cases[i].param);
        if (took < 0) {
          fprintf(stderr, "FAILED %s %s %ld\n", cases[i].group, cases[i].impl, cases[i].param);
          return 1;
        }
        samples[i].push_back(static_cast<double>(took) * nsPerTick /
                             static_cast<double>(counts[i]));
        sampleRounds[i].push_back(round);
      }
    }
    // For the run's progress; the samples come out at the end.
    fprintf(stderr, "round %ld\n", round);
  }

  for (size_t i = 0; i < caseCount; ++i) {
    for (size_t k = 0; k < sampleRounds[i].size(); ++k) {
      printf("%ld\t%s.%s.%s\t%s\t%ld\t%.3f\n", sampleRounds[i][k], name,
             cases[i].pinned ? "pinned" : "free", cases[i].group, cases[i].impl,
             cases[i].param, samples[i][k]);
    }
  }
  return 0;
}

}  // namespace harness
