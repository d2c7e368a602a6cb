// The run-time's stack probe (crt/probe.c) over pages not yet committed, as
// Windows leaves a stack below its guard page. Wine commits a thread's stack
// whole, so here the pages below this frame are made guard pages before a
// call whose frame covers them. A guard page touched on a thread's stack
// loses its guard and hands it to the page below, as the stack grows: pages
// touched from the top down all end unguarded, while a page skipped, or
// touched before the page above it, is left guarded.
#include <windows.h>
#include <stdio.h>

enum {
  PAGE = 4096,
  // Pages left as they are below this frame, for the calls that guard and
  // query the pages beneath them.
  GAP = 2,
  GUARDED = 4,
  // Reaches below the guarded pages wherever in its page the call starts.
  FRAME = (GAP + GUARDED + 1) * PAGE,
};

__attribute__((noinline)) static void probedFrame(void) {
  char frame[FRAME];
  // No instruction, but one the compiler must take to read the frame: so it
  // makes the frame whole.
  __asm__ volatile("" : : "r"(frame) : "memory");
}

// A line of the guarded pages from the top down: '+' guarded, '-' committed
// and unguarded, '?' neither.
static void show(char *line, const char *lowest) {
  for (int i = 0; i < GUARDED; ++i) {
    MEMORY_BASIC_INFORMATION info;
    char mark = '?';
    if (VirtualQuery(lowest + (GUARDED - 1 - i) * PAGE, &info, sizeof info) == sizeof info) {
      if (info.Protect & PAGE_GUARD) {
        mark = '+';
      } else if (info.State == MEM_COMMIT) {
        mark = '-';
      }
    }
    line[i] = mark;
  }
  puts(line);
}

// The pages guarded, then the same pages after the call.
int main(void) {
  char top = 0;  // in this frame's page; the guarded pages start GAP below it
  char *lowest = (char *)((UINT_PTR)(&top) / PAGE * PAGE - (GAP + GUARDED) * PAGE);
  char line[GUARDED + 1] = {0};
  DWORD old = 0;
  if (!VirtualProtect(lowest, GUARDED * PAGE, PAGE_READWRITE | PAGE_GUARD, &old)) {
    puts("the pages cannot be guarded");
    return 1;
  }
  show(line, lowest);
  probedFrame();
  show(line, lowest);
  return 0;
}
