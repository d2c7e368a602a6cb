// The run-time's stack probe (crt/probe.c) over pages not yet committed, as
// Windows leaves a stack below its guard page. Wine commits a thread's stack
// whole, so here the pages below this frame are made guard pages before the
// probe is called for a frame that covers them. A guard page touched on a
// thread's stack loses its guard and hands it to the page below, as the
// stack grows. Pages touched from the top down all end unguarded. A page
// skipped, or touched before the page above it, is left guarded.
//
// The probe is called from the start of a page, for a frame whose lowest byte
// is the second of the lowest guarded page. Its steps of a whole page from
// the top end in the page above that one. So on x86-64 only its last touch,
// at the frame's lowest byte, reaches the lowest page. On i386 _alloca then
// pushes the return address 4 bytes below the frame's lowest byte. That push
// reaches the lowest page whenever the steps have not, whatever the size.
// There the last touch cannot be told from it. probe_sweep.c tells
// them apart, where that push spans two pages.
#include <windows.h>
#include <stdio.h>

enum {
  PAGE = 4096,
  // Pages left as they are below this frame, for the calls that guard and
  // query the pages beneath them.
  GAP = 2,
  GUARDED = 4,
};

// The probe, called as the compiler calls it, with the stack pointer lowered
// to the start of its page, for the frame from there down to `bottom`: its
// size, in EAX/RAX, is the distance. The stack pointer comes back as it was.
__attribute__((noinline)) static void probeDownTo(const char *bottom) {
#if defined(__x86_64__)
  __asm__ volatile(
      "movq %%rsp, %%rsi\n\t"
      "andq $-4096, %%rsp\n\t"
      "movq %%rsp, %%rax\n\t"
      "subq %0, %%rax\n\t"
      "call ___chkstk_ms\n\t"
      "movq %%rsi, %%rsp"
      :
      : "r"(bottom)
      : "rax", "rsi", "memory");
#else
  // i386, the run-time's other processor: _alloca lowers ESP by the size.
  __asm__ volatile(
      "movl %%esp, %%esi\n\t"
      "andl $-4096, %%esp\n\t"
      "movl %%esp, %%eax\n\t"
      "subl %0, %%eax\n\t"
      "call __alloca\n\t"
      "movl %%esi, %%esp"
      :
      : "r"(bottom)
      : "eax", "esi", "memory");
#endif
}

// A line of the guarded pages from the top down: '+' guarded, '-' committed
// and unguarded, '?' neither.
static void show(char *line, const char *lowest) {
  for (int i = 0; i < GUARDED; ++i) {
    MEMORY_BASIC_INFORMATION info;
    char mark = '?';
    if (VirtualQuery(lowest + (SIZE_T)(GUARDED - 1 - i) * PAGE, &info, sizeof info) == sizeof info) {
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

// The pages guarded, then the same pages after the probe.
int main(void) {
  char top = 0;  // in this frame's page; the guarded pages start GAP below it
  char *lowest = (char *)((UINT_PTR)(&top) / PAGE * PAGE - (UINT_PTR)(GAP + GUARDED) * PAGE);
  // Static, so zeroed at load: unoptimised code would call memset, which
  // this run-time has none of.
  static char line[GUARDED + 1];
  DWORD old = 0;
  if (!VirtualProtect(lowest, (SIZE_T)GUARDED * PAGE, PAGE_READWRITE | PAGE_GUARD, &old)) {
    puts("the pages cannot be guarded");
    return 1;
  }
  show(line, lowest);
  probeDownTo(lowest + 1);
  show(line, lowest);
  return 0;
}
