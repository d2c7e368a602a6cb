// The run-time's stack probe, its own machine code from the Windows build's
// object, run natively on Linux over a stack that grows as a Windows one does.
// Pages below the committed ones are inaccessible; touching the guard page,
// the next one down, commits it and makes the page below it the guard. A
// touch anywhere lower is a fault, as on Windows.
//
// Usage: probe-sweep CODE, where CODE holds the probe's .text, the probe at
// its start. Each line of standard input is a layout: the caller's stack
// pointer's offset in its page and the frame's size, in bytes. For each, one
// line of output: "ok", or what went wrong.
#define _GNU_SOURCE
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

enum {
  PAGE = 4096,
  // The frames swept span at most five pages, below the caller's page.
  PAGES = 8,
  TOP = 6,
};

// Calls the probe at `code` with the stack pointer at `sp` and the size in
// EAX/RAX, as the compiler does; returns the stack pointer it came back with.
uintptr_t callProbe(const void *code, uintptr_t sp, uintptr_t size);
#if defined(__x86_64__)
__asm__(
    "  .text\n"
    "callProbe:\n"
    "  pushq %rbp\n"
    "  movq %rsp, %rbp\n"
    "  movq %rsi, %rsp\n"
    "  movq %rdx, %rax\n"
    "  call *%rdi\n"
    "  movq %rsp, %rax\n"
    "  movq %rbp, %rsp\n"
    "  popq %rbp\n"
    "  ret\n");
#elif defined(__i386__)
__asm__(
    "  .text\n"
    "callProbe:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  movl 8(%ebp), %edx\n"
    "  movl 12(%ebp), %esp\n"
    "  movl 16(%ebp), %eax\n"
    "  call *%edx\n"
    "  movl %esp, %eax\n"
    "  movl %ebp, %esp\n"
    "  popl %ebp\n"
    "  ret\n");
#endif

static char *region;
static char *volatile guard;
static char *volatile wild;
static sigjmp_buf escape;

static void onFault(int signal, siginfo_t *info, void *context) {
  (void)signal;
  (void)context;
  char *at = info->si_addr;
  if (at >= guard && at < guard + PAGE) {
    mprotect(guard, PAGE, PROT_READ | PROT_WRITE);
    guard -= PAGE;
    return;
  }
  wild = at;
  siglongjmp(escape, 1);
}

static char *pageOf(uintptr_t address) { return (char *)(address & ~(uintptr_t)(PAGE - 1)); }

// One layout: the pages above the guard committed, where the guard is the
// page that the call to the probe reaches first, the lowest a sound caller
// may leave. Then the probe must not fault, must leave the frame's lowest
// page committed and must return the stack pointer its convention says.
static void sweep(const void *code, unsigned offset, unsigned size) {
  uintptr_t sp = (uintptr_t)region + TOP * PAGE + offset;
  char *top = region + PAGES * PAGE;
  mprotect(region, PAGES * PAGE, PROT_NONE);
  guard = pageOf(sp - sizeof(void *));
  wild = NULL;
  mprotect(guard + PAGE, (size_t)(top - guard - PAGE), PROT_READ | PROT_WRITE);
#if defined(__x86_64__)
  uintptr_t expected = sp;  // ___chkstk_ms leaves RSP for the caller to lower
#else
  uintptr_t expected = sp - size;  // _alloca lowers ESP itself
#endif
  volatile uintptr_t back = 0;
  if (sigsetjmp(escape, 1) == 0) {
    back = callProbe(code, sp, size);
  }
  if (wild) {
    printf("touched the stack %ld bytes below the guard page\n", (long)(guard - wild));
  } else if (guard >= pageOf(sp - size)) {
    printf("the frame's lowest page is left uncommitted\n");
  } else if (back != expected) {
    printf("the stack pointer came back %ld bytes off\n", (long)(back - expected));
  } else {
    puts("ok");
  }
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fputs("usage: probe-sweep CODE\n", stderr);
    return 2;
  }
  FILE *file = fopen(argv[1], "rb");
  if (!file) {
    perror(argv[1]);
    return 2;
  }
  void *code = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  region = mmap(NULL, PAGES * PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  size_t length = code == MAP_FAILED ? 0 : fread(code, 1, PAGE, file);
  fclose(file);
  static char handlerStack[1 << 16];
  stack_t alternate = {.ss_sp = handlerStack, .ss_size = sizeof handlerStack};
  struct sigaction action = {.sa_sigaction = onFault, .sa_flags = SA_SIGINFO | SA_ONSTACK};
  if (length == 0 || region == MAP_FAILED || mprotect(code, PAGE, PROT_READ | PROT_EXEC) ||
      sigaltstack(&alternate, NULL) || sigaction(SIGSEGV, &action, NULL)) {
    perror("probe-sweep");
    return 2;
  }
  char line[64];
  while (fgets(line, sizeof line, stdin)) {
    char *end = line;
    unsigned long offset = strtoul(end, &end, 10);
    unsigned long size = strtoul(end, &end, 10);
    if (offset >= PAGE || size > (TOP - 1) * PAGE) {
      fprintf(stderr, "layout %lu %lu is out of range\n", offset, size);
      return 2;
    }
    sweep(code, (unsigned)offset, (unsigned)size);
  }
  return 0;
}
