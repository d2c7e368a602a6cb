// The floor: a static program with no C library that only exits. Its run is
// what exec and exit cost on this machine, with nothing of a C library.
// The entry point the linker looks for in a program with no C library.
void _start(void) {  // NOLINT(bugprone-reserved-identifier)
#if defined(__x86_64__)
  __asm__ volatile("syscall" : : "a"(60), "D"(0) : "rcx", "r11", "memory");
#elif defined(__i386__)
  __asm__ volatile("int $0x80" : : "a"(1), "b"(0) : "memory");
#else
#error the floor has no exit call for this processor
#endif
  __builtin_unreachable();
}
