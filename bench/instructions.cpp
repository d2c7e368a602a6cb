// Counts, under Valgrind's callgrind, the instructions of N calls of each layer
// operation and of N of the raw pthreads call it passes through, in one build.
// A stretch is N calls in a loop; client requests zero the counters before it
// and dump them after it under the stretch's name, and bench/instructions.py
// reads the calling thread's dumps. Run alone, the requests do nothing. Every
// call runs a few times before any is counted: the first caller of a function
// pays its lazy symbol binding and the first thread stack, and the first
// creates some one-off set-up in the loader, whichever side runs first.
#include "../thread/kothreadpthread.cpp"

#include <callgrind.h>

#include <atomic>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

namespace {

pthread_mutex_t sharedMutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<pid_t> lastThread{0};

void *idle(void *arg) {
  lastThread.store(gettid());
  return arg;
}

// Waits, uncounted, until the last thread started is gone from the process,
// so that its join never waits: whether a join waits depends on how the
// scheduler ran the two threads, not on the layer.
void settle() {
  char path[64];
  pid_t tid;
  while ((tid = lastThread.load()) == 0) sched_yield();
  snprintf(path, sizeof path, "/proc/self/task/%d", static_cast<int>(tid));
  const struct timespec pause = {0, 100000};
  while (access(path, F_OK) == 0) nanosleep(&pause, nullptr);
  lastThread.store(0);
}

// What a stretch leaves out of the counts: a thread started, or one joined.
void startUncounted(pthread_t *thread) {
  if (pthread_create(thread, nullptr, idle, nullptr) != 0) abort();
  settle();
}

void joinUncounted(pthread_t thread) {
  settle();
  pthread_join(thread, nullptr);
}

struct Stretch {
  const char *name;
  void (*call)();
};

// The create and join stretches switch the counting off around the other
// half of each thread's life.
const Stretch stretches[] = {
  {"create layer", [] {
    pthread_t thread;
    if (createThread(&thread, idle, nullptr) < 0) abort();
    CALLGRIND_TOGGLE_COLLECT;
    joinUncounted(thread);
    CALLGRIND_TOGGLE_COLLECT;
  }},
  {"create raw", [] {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, idle, nullptr) != 0) abort();
    CALLGRIND_TOGGLE_COLLECT;
    joinUncounted(thread);
    CALLGRIND_TOGGLE_COLLECT;
  }},
  {"join layer", [] {
    pthread_t thread;
    CALLGRIND_TOGGLE_COLLECT;
    startUncounted(&thread);
    CALLGRIND_TOGGLE_COLLECT;
    joinThread(static_cast<ThreadValue>(thread), nullptr);
  }},
  {"join raw", [] {
    pthread_t thread;
    CALLGRIND_TOGGLE_COLLECT;
    startUncounted(&thread);
    CALLGRIND_TOGGLE_COLLECT;
    pthread_join(thread, nullptr);
  }},
  {"lock+unlock layer", [] {
    lockSection(&sharedMutex);
    unlockSection(&sharedMutex);
  }},
  {"lock+unlock raw", [] {
    (void)pthread_mutex_lock(&sharedMutex);
    (void)pthread_mutex_unlock(&sharedMutex);
  }},
  {"yield layer", [] { (void)yieldThread(); }},
  {"yield raw", [] { (void)sched_yield(); }},
  // Both values go to a volatile thread value, or the call would be dropped
  // as unused; the raw side pays the same widening on i386.
  {"self layer", [] {
    volatile ThreadValue value = selfThread();
    (void)value;
  }},
  {"self raw", [] {
    volatile ThreadValue value = static_cast<ThreadValue>(pthread_self());
    (void)value;
  }},
};

}  // namespace

// Usage: bench-instructions [N]
int main(int argc, char **argv) {
  const long n = argc > 1 ? atol(argv[1]) : 1000;
  for (int warm = 0; warm < 3; ++warm) {
    for (const Stretch &s : stretches) s.call();
  }
  for (const Stretch &s : stretches) {
    CALLGRIND_ZERO_STATS;
    for (long i = 0; i < n; ++i) s.call();
    CALLGRIND_DUMP_STATS_AT(s.name);
  }
  return 0;
}
