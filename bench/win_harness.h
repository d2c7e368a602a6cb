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

// The command line: program [rounds [target-ms [name [first-round
// [pinned|free|both [group param]]]]]]; 0 rounds prints the sizing pass alone.
struct Options {
  long rounds;
  double targetMs;
  const char *name;
  long firstRound;
  const char *pins;
  const char *group;  // nullptr: every group
  long param;
};

inline Options options(int argc, char **argv) {
  return {argc > 1 ? atol(argv[1]) : 15,       argc > 2 ? atof(argv[2]) : 20.0,
          argc > 3 ? argv[3] : "wine",         argc > 4 ? atol(argv[4]) : 1,
          argc > 5 ? argv[5] : "both",         argc > 7 ? argv[6] : nullptr,
          argc > 7 ? atol(argv[7]) : 0};
}

// Every sample of one case, with the round it was taken in.
struct Samples {
  long count = 1;  // operations per sample, from the sizing pass
  std::vector<double> ns;
  std::vector<long> rounds;
};

// One sample of case `c`, in nanoseconds per operation; false when an
// operation failed, which it reports.
inline bool sampleOnce(const Case &c, Samples &s, long round, double nsPerTick) {
  pinThreads = c.pinned;
  placeThread(0);
  const int64_t took = c.sample(s.count, c.param);
  if (took < 0) {
    fprintf(stderr, "FAILED %s %s %ld\n", c.group, c.impl, c.param);
    return false;
  }
  s.ns.push_back(static_cast<double>(took) * nsPerTick / static_cast<double>(s.count));
  s.rounds.push_back(round);
  return true;
}

// Sizes each case: doubles the count until one sample lasts the target. With
// no rounds asked for (a smoke pass), the sizing sample stands.
inline bool size(const std::vector<Case> &cases, std::vector<Samples> &samples,
                 const Options &o, double nsPerTick) {
  const int64_t target = static_cast<int64_t>(o.targetMs * 1e6 / nsPerTick);
  for (size_t i = 0; i < cases.size(); ++i) {
    for (;;) {
      Samples trial;
      trial.count = samples[i].count;
      if (!sampleOnce(cases[i], trial, o.firstRound, nsPerTick)) return false;
      const double took = trial.ns[0] * static_cast<double>(trial.count) / nsPerTick;
      if (took >= static_cast<double>(target) || samples[i].count >= (1L << 28)) {
        if (o.rounds == 0) samples[i] = trial;
        break;
      }
      samples[i].count *= 2;
    }
  }
  return true;
}

// The index of each group's first case: cases of one group, parameter and
// pinning stand next to each other in the table.
inline std::vector<size_t> groupStarts(const std::vector<Case> &cases) {
  std::vector<size_t> firsts;
  for (size_t i = 0; i < cases.size(); ++i) {
    if (i == 0 || strcmp(cases[i].group, cases[i - 1].group) != 0 ||
        cases[i].param != cases[i - 1].param || cases[i].pinned != cases[i - 1].pinned) {
      firsts.push_back(i);
    }
  }
  return firsts;
}

// The rounds: the groups go in a new order each round, and a group's cases
// run back to back, its starting case turning round by round, so the ratios
// between them can be taken within one round.
inline bool sampleRounds(const std::vector<Case> &cases, std::vector<Samples> &samples,
                         const Options &o, double nsPerTick) {
  const std::vector<size_t> firsts = groupStarts(cases);
  std::vector<size_t> order(firsts.size());
  for (size_t g = 0; g < order.size(); ++g) order[g] = g;
  uint32_t seed = 12345u + static_cast<uint32_t>(o.firstRound);
  for (long round = o.firstRound; round < o.firstRound + o.rounds; ++round) {
    for (size_t g = order.size(); g > 1; --g) {  // Fisher-Yates with a fixed LCG
      seed = seed * 1664525u + 1013904223u;
      std::swap(order[g - 1], order[(seed >> 8) % g]);
    }
    for (size_t g : order) {
      const size_t first = firsts[g];
      const size_t count = (g + 1 < firsts.size() ? firsts[g + 1] : cases.size()) - first;
      for (size_t k = 0; k < count; ++k) {
        const size_t i = first + (k + static_cast<size_t>(round)) % count;
        if (!sampleOnce(cases[i], samples[i], round, nsPerTick)) return false;
      }
    }
    // For the run's progress; the samples come out at the end.
    fprintf(stderr, "round %ld\n", round);
  }
  return true;
}

inline void print(const std::vector<Case> &cases, const std::vector<Samples> &samples,
                  const char *name) {
  for (size_t i = 0; i < cases.size(); ++i) {
    for (size_t k = 0; k < samples[i].rounds.size(); ++k) {
      printf("%ld\t%s.%s.%s\t%s\t%ld\t%.3f\n", samples[i].rounds[k], name,
             cases[i].pinned ? "pinned" : "free", cases[i].group, cases[i].impl, cases[i].param,
             samples[i].ns[k]);
    }
  }
}

// Runs the cases the command line asks for (options) and prints their
// samples. Returns the process status: 0, or 1 when any operation failed.
inline int run(const std::vector<Case> &all, int argc, char **argv) {
  const Options o = options(argc, argv);
  const std::vector<Case> cases = chosen(all, o.pins, o.group, o.param);
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  const double nsPerTick = 1e9 / static_cast<double>(frequency.QuadPart);
  std::vector<Samples> samples(cases.size());
  if (!size(cases, samples, o, nsPerTick) || !sampleRounds(cases, samples, o, nsPerTick)) {
    return 1;
  }
  print(cases, samples, o.name);
  return 0;
}

}  // namespace harness
