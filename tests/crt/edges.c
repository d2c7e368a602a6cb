// The project's run-time beyond what the probe asks of it: lines longer than
// its buffer and at its edge, the ends of int, conversions it does not have,
// the results of puts and printf, and main's result as the exit status.
#include <limits.h>
#include <stdio.h>

static void putsOfLength(int length) {
  char text[600];
  for (int i = 0; i < length; ++i) {
    text[i] = (char)('a' + i % 26);
  }
  text[length] = '\0';
  puts(text);
}

int main(void) {
  static const int lengths[] = {254, 255, 256, 599};
  for (unsigned i = 0; i < sizeof lengths / sizeof lengths[0]; ++i) {
    putsOfLength(lengths[i]);
  }
  const char *unknown = "%x %s 100%";
  const int ends = printf("%d %d %d %d%%\n", INT_MIN, INT_MAX, 0, -7);
  // Conversions the run-time lacks, on purpose with no arguments for them.
  // cppcheck-suppress wrongPrintfScanfArgNum
  const int kept = printf(unknown);
  const int none = printf("\n");
  printf("%d %d %d %d\n", ends, kept, none, puts(""));
  return 3;
}
