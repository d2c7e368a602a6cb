// Start-up of the project's own run-time for Windows console programs.
#include <windows.h>

int main(void);
void ko_entry(void);
void __main(void);

// The console entry point: main's result is the process's exit status.
void ko_entry(void) { ExitProcess((UINT)main()); }

typedef void (*Constructor)(void);
// Made by the linker: a -1 marker, the static constructors, a null end.
extern Constructor __CTOR_LIST__[];

// The compiler calls this first thing in main; it runs the constructors,
// last listed first.
void __main(void) {
  size_t count = 0;
  while (__CTOR_LIST__[count + 1]) {
    ++count;
  }
  for (; count > 0; --count) {
    __CTOR_LIST__[count]();
  }
}
