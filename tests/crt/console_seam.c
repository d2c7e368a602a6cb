// The run-time's console output (crt/console.c) over a standard output that
// takes fewer bytes than asked, as a console or pipe may, or that fails part
// way: its WriteFile goes through a test-only seam. Each call is made with
// the seam set for it, and its result is then written with the seam out of
// the way.
#include <windows.h>

typedef enum {
  ALL,     // every write takes all it is asked
  ROOM,    // each write takes at most `bytes`
  FAILS,   // writes take `bytes` in all, then fail
  STALLS,  // writes take `bytes` in all, then succeed taking none
} Seam;

static Seam seam;
static DWORD bytes;
static DWORD taken;  // by the writes since the seam was set

static BOOL seamWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written,
                          LPOVERLAPPED overlapped) {
  DWORD asked = size;
  if (seam == ROOM && asked > bytes) {
    asked = bytes;
  }
  if (seam == FAILS || seam == STALLS) {
    if (taken == bytes) {
      *written = 0;
      if (seam == FAILS) {
        SetLastError(ERROR_NO_DATA);  // as from a pipe whose reader has gone
        return FALSE;
      }
      return TRUE;
    }
    if (asked > bytes - taken) {
      asked = bytes - taken;
    }
  }
  const BOOL wrote = WriteFile(file, data, asked, written, overlapped);
  taken += *written;
  return wrote;
}

#define WriteFile seamWriteFile
#include "../../crt/console.c"

static void set(Seam how, DWORD count) {
  seam = how;
  bytes = count;
  taken = 0;
}

static void result(int value) {
  set(ALL, 0);
  printf("= %d\n", value);
}

int main(void) {
  // Longer than the run-time's buffer, which it then writes in parts.
  char line[601];
  for (int i = 0; i < 600; ++i) {
    line[i] = (char)('a' + i % 26);
  }
  line[600] = '\0';
  set(ROOM, 1);
  result(puts("a byte a write"));
  set(ROOM, 7);
  result(printf("%d%% in %d bytes a write\n", 100, 7));
  set(ROOM, 100);
  result(puts(line));
  set(FAILS, 5);
  result(puts("cut short by an error"));
  set(STALLS, 5);
  result(printf("cut short by a write that takes %d bytes\n", 0));
  return 0;
}
