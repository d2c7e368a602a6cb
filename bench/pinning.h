// Where a pinned thread of a timed case runs, for every timing program alike
// (native_bench.cpp, win_harness.h). With more than 4 cores, the k-th thread
// of a case runs alone on the (1 + k)-th of the `count` cores the run may use.
// The first core is left out there, as it takes most of the machine's
// interrupts. With 4 or fewer, the k-th thread runs on the k-th core. Either
// way the threads wrap round when there are more than cores. A free thread
// runs wherever the system puts it among those cores.
#pragma once

#include <stddef.h>

namespace pinning {

// The index, among the run's cores, of the core for the k-th thread.
inline size_t coreOf(size_t k, size_t count) {
  return count > 4 ? (1 + k) % count : k % count;
}

}  // namespace pinning
