// The project's run-time beyond what the probe asks of it:
// - constructors by priority;
// - a frame of several pages (the stack probe);
// - lines longer than its buffer and at its edge;
// - the ends of int, and conversions it does not have;
// - the results of puts and printf, and main's result as the exit status.
#include <limits.h>
#include <stdio.h>

// Each constructor adds its letter: they run before main, the lowest
// priority first and those with none last, whatever order they are defined in.
static char order[4];
static unsigned ran;
__attribute__((constructor)) static void last(void) { order[ran++] = 'c'; }
__attribute__((constructor(102))) static void second(void) { order[ran++] = 'b'; }
__attribute__((constructor(101))) static void first(void) { order[ran++] = 'a'; }

// The longest line fills a buffer of three pages, which the compiler probes.
enum { LONGEST = 3 * 4096 - 1 };

static void putsOfLength(int length) {
  char text[LONGEST + 1];
  for (int i = 0; i < length; ++i) {
    text[i] = (char)('a' + i % 26);
  }
  text[length] = '\0';
  puts(text);
}

int main(void) {
  puts(order);
  static const int lengths[] = {254, 255, 256, 599, LONGEST};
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
