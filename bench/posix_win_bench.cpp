// The POSIX layer's Windows build against raw winpthreads and the -posix
// driver's std::thread and std::mutex, timed under Wine. The layer is taken
// in as text, as the programs take it.
#include "../thread/kothreadpthread.cpp"

#include "win_harness.h"

namespace {

// Each timed function does count operations and returns the ticks they took, or -1 when a thread
// start or a yield fails. The functions go to the harness in layer and raw pairs; it builds the
// case list from them, adds its own standard-library cases, then sizes, samples and prints. Both
// lock cases take this one mutex, so they contend for the same object.
pthread_mutex_t sharedMutex = PTHREAD_MUTEX_INITIALIZER;

void *idle(void *arg) { return arg; }

// Every thread runs the whole count: with count 1000 and 4 threads, 4000 lock and unlock pairs
// fall within the span, yet the harness divides by 1000.
int64_t lock_layer(long count, long threads) {
  return harness::contended(count, threads, [](long n) {
    for (long i = 0; i < n; ++i) {
      lockSection(&sharedMutex);
      unlockSection(&sharedMutex);
    }
  });
}

int64_t lock_raw(long count, long threads) {
  return harness::contended(count, threads, [](long n) {
    for (long i = 0; i < n; ++i) {
      (void)pthread_mutex_lock(&sharedMutex);
      (void)pthread_mutex_unlock(&sharedMutex);
    }
  });
}

// create + join, `batch` threads at a time: all created, then all joined.
int64_t create_layer(long count, long batch) {
  // Sized before the clock starts, which keeps the allocation out of the timing.
  std::vector<pthread_t> threads(static_cast<size_t>(batch));
  std::vector<ThreadValue> values(static_cast<size_t>(batch));
  const int64_t start = harness::ticks();
  for (long c = 0; c < count; ++c) {
    for (size_t i = 0; i < values.size(); ++i) {
      values[i] = createThread(&threads[i], idle, nullptr);
      if (values[i] < 0) {
        for (size_t j = 0; j < i; ++j) joinThread(values[j], nullptr);
        return -1;
      }
    }
    for (ThreadValue value : values) joinThread(value, nullptr);
  }
  return harness::ticks() - start;
}

int64_t create_raw(long count, long batch) {
  std::vector<pthread_t> threads(static_cast<size_t>(batch));
  const int64_t start = harness::ticks();
  for (long c = 0; c < count; ++c) {
    for (size_t i = 0; i < threads.size(); ++i) {
      if (pthread_create(&threads[i], nullptr, idle, nullptr) != 0) {
        // Slot i holds no thread, so the joins stop before it: a failure at i = 2 joins 0 and 1.
        for (size_t j = 0; j < i; ++j) pthread_join(threads[j], nullptr);
        return -1;
      }
    }
    for (pthread_t thread : threads) pthread_join(thread, nullptr);
  }
  return harness::ticks() - start;
}

int64_t yield_layer(long count, long) {
  const int64_t start = harness::ticks();
  for (long i = 0; i < count; ++i) {
    if (yieldThread() != 0) return -1;
  }
  return harness::ticks() - start;
}

int64_t yield_raw(long count, long) {
  const int64_t start = harness::ticks();
  for (long i = 0; i < count; ++i) {
    if (sched_yield() != 0) return -1;
  }
  return harness::ticks() - start;
}

// Filled by position: lock, create, yield, each with the layer first. A swapped entry would still
// compile and be reported under the wrong name.
const harness::Operations operations = {
    {lock_layer, lock_raw}, {create_layer, create_raw}, {yield_layer, yield_raw}};

}  // namespace

int main(int argc, char **argv) {
  const std::vector<harness::Case> all = harness::tableCases(operations);
  return harness::run(all, argc, argv);
}
