// The Win32 layer against the kernel32 calls it passes through and against the
// -posix driver's std::thread and std::mutex, timed under Wine. The layer is
// taken in as text, as the programs take it.
#include "../thread/kothreadwin.cpp"

#include "win_harness.h"

namespace {

// One section for the layer and the raw calls, set up as the test program
// sets up its own.
CRITICAL_SECTION sharedSection;

DWORD WINAPI idle(void *) { return 0; }

int64_t lock_layer(long count, long threads) {
  return harness::contended(count, threads, [](long n) {
    for (long i = 0; i < n; ++i) {
      lockSection(&sharedSection);
      unlockSection(&sharedSection);
    }
  });
}

int64_t lock_raw(long count, long threads) {
  return harness::contended(count, threads, [](long n) {
    for (long i = 0; i < n; ++i) {
      EnterCriticalSection(&sharedSection);
      LeaveCriticalSection(&sharedSection);
    }
  });
}

// create + join + close, `batch` threads at a time: all created, then all
// joined. The raw case makes the same CreateThread call as the layer.
int64_t create_layer(long count, long batch) {
  std::vector<ThreadValue> values(static_cast<size_t>(batch));
  const int64_t start = harness::ticks();
  for (long c = 0; c < count; ++c) {
    for (size_t i = 0; i < values.size(); ++i) {
      DWORD id;
      values[i] = createThread(&id, idle, nullptr);
      if (values[i] < 0) {
        for (size_t j = 0; j < i; ++j) {
          joinThread(values[j], nullptr);
          CloseHandle(reinterpret_cast<HANDLE>(values[j]));
        }
        return -1;
      }
    }
    for (ThreadValue value : values) {
      joinThread(value, nullptr);
      CloseHandle(reinterpret_cast<HANDLE>(value));
    }
  }
  return harness::ticks() - start;
}

int64_t create_raw(long count, long batch) {
  std::vector<HANDLE> handles(static_cast<size_t>(batch));
  const int64_t start = harness::ticks();
  for (long c = 0; c < count; ++c) {
    for (size_t i = 0; i < handles.size(); ++i) {
      DWORD id;
      handles[i] = CreateThread(NULL, 1, idle, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
      if (handles[i] == NULL) {
        for (size_t j = 0; j < i; ++j) {
          WaitForSingleObject(handles[j], INFINITE);
          CloseHandle(handles[j]);
        }
        return -1;
      }
    }
    for (HANDLE handle : handles) {
      WaitForSingleObject(handle, INFINITE);
      CloseHandle(handle);
    }
  }
  return harness::ticks() - start;
}

// SwitchToThread says 0 when no other thread was ready: not a failure.
int64_t yield_layer(long count, long) {
  const int64_t start = harness::ticks();
  for (long i = 0; i < count; ++i) (void)yieldThread();
  return harness::ticks() - start;
}

int64_t yield_raw(long count, long) {
  const int64_t start = harness::ticks();
  for (long i = 0; i < count; ++i) (void)SwitchToThread();
  return harness::ticks() - start;
}

const harness::Operations operations = {
    {lock_layer, lock_raw}, {create_layer, create_raw}, {yield_layer, yield_raw}};

}  // namespace

int main(int argc, char **argv) {
  const std::vector<harness::Case> all = harness::tableCases(operations);
  if (!InitializeCriticalSectionAndSpinCount(&sharedSection, 1024)) {
    puts("FAILED cannot initialise the section");
    return 1;
  }
  const int status = harness::run(all, argc, argv);
  DeleteCriticalSection(&sharedSection);
  return status;
}
