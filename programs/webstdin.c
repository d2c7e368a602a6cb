/* Standard input of the page's build of a program (package/web/index.html).
 * A read of descriptor 0 waits, in the thread that reads, for the key the
 * page's key handler hands over, as a read on a terminal waits for a key.
 * Emscripten's own standard input is read on the page's main thread, which
 * cannot wait. So the page's link wraps the import every read goes through
 * (--wrap=__wasi_fd_read). Any other descriptor is read as Emscripten reads it.
 * With PROXY_TO_PTHREAD, main runs in a worker, where a wait is allowed. */
#include <emscripten/threading.h>
#include <math.h>
#include <stdatomic.h>
#include <stdint.h>
#include <wasi/api.h>

enum { KEY_NONE, KEY_WAITED, KEY_THERE };

/* [0] the state above; [1] the key's UTF-8 bytes, the first in the lowest
 * byte; [2] how many. The page writes [1] and [2], then [0] (KEY_THERE), and
 * wakes the reader; it reads [0] to show that a read waits. */
_Atomic int32_t ko_key[3];

/* The names --wrap gives the import and its wrapper. */
/* NOLINTNEXTLINE(bugprone-reserved-identifier) */
__wasi_errno_t __real___wasi_fd_read(__wasi_fd_t fd, const __wasi_iovec_t *iovs, size_t count,
                                     __wasi_size_t *done);

/* NOLINTNEXTLINE(bugprone-reserved-identifier) */
__wasi_errno_t __wrap___wasi_fd_read(__wasi_fd_t fd, const __wasi_iovec_t *iovs, size_t count,
                                     __wasi_size_t *done) {
  if (fd != 0) {
    return __real___wasi_fd_read(fd, iovs, count, done);
  }
  /* A key pressed before the read is kept for it, as a terminal keeps it. */
  int32_t none = KEY_NONE;
  atomic_compare_exchange_strong(&ko_key[0], &none, KEY_WAITED);
  while (atomic_load(&ko_key[0]) == KEY_WAITED) {
    emscripten_futex_wait(&ko_key[0], KEY_WAITED, INFINITY);
  }
  /* As a terminal does, a read takes as many of the key's bytes as it has
   * room for; the rest wait for the next read. */
  uint32_t bytes = (uint32_t)atomic_load(&ko_key[1]);
  int32_t left = atomic_load(&ko_key[2]);
  *done = 0;
  for (size_t i = 0; i < count && left > 0; i++) {
    for (size_t at = 0; at < iovs[i].buf_len && left > 0; at++, left--, bytes >>= 8) {
      iovs[i].buf[at] = (uint8_t)bytes;
      ++*done;
    }
  }
  atomic_store(&ko_key[1], (int32_t)bytes);
  atomic_store(&ko_key[2], left);
  if (left == 0) {
    atomic_store(&ko_key[0], KEY_NONE);
  }
  return __WASI_ERRNO_SUCCESS;
}
