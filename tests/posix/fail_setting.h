// Test-only: which call a seam makes fail. KO_FAIL="CALL:N[:ERR]" makes the
// N-th call of CALL in the process fail, with the error number ERR where the
// call returns one; "CALL" alone is its first call. The POSIX seam's CALL is
// "create" (it needs ERR), the Win32 seam's "section" and "create" (each sets
// its own last error).
#ifndef KO_FAIL_SETTING_H
#define KO_FAIL_SETTING_H

#include <limits.h>
#include <stdlib.h>
#include <string.h>

// The number of the call of `call` to fail, or 0 for none; *err its error
// number, 0 where KO_FAIL gives none.
static int ko_failing_call(const char *call, int *err) {
  *err = 0;
  const char *setting = getenv("KO_FAIL");
  const size_t length = strlen(call);
  if (setting == NULL || strncmp(setting, call, length) != 0) return 0;
  const char *rest = setting + length;
  if (*rest == '\0') return 1;
  if (*rest != ':') return 0;
  // strtol, unlike sscanf's %d, has a defined result for any digits.
  char *end;
  const long n = strtol(rest + 1, &end, 10);
  if (end == rest + 1 || n < 1 || n > INT_MAX) return 0;
  if (*end == ':') {
    const char *number = end + 1;
    const long e = strtol(number, &end, 10);
    if (end == number || e < 1 || e > INT_MAX) return 0;
    *err = (int)e;
  }
  return *end == '\0' ? (int)n : 0;
}

#endif
