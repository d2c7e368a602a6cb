// Counts, exactly, the instructions a program's main thread runs from its
// first instruction to its exit, by single-stepping it under ptrace, and how
// many of them are cpuid. Threads the program starts are not traced: only
// the main thread's start-up, calls and exit are counted.
// With --cpuid-cost it times cpuid instead: a hypervisor traps every one.
//
// Usage: bench-stepper [--input FILE] [--limit SECONDS] [--start OFFSET] PROGRAM [ARGUMENTS...]
//        bench-stepper --cpuid-cost N
// Prints "instructions N", "cpuid N", "base ADDRESS" (where the program's
// file is mapped), "before N" (the instructions before the first one at
// OFFSET into the file's mapping, its main) and "at ADDRESS N" for each
// address of that file that ran
// (or "cpuid_ns X", the median of 21 batches of N), one a line. The program's standard input is FILE
// (default /dev/null), its standard output and error /dev/null.
#define _GNU_SOURCE
#include <cpuid.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int compare(const void *a, const void *b) {
  const double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

// The leaves the C library's start-up reads, in turn, so that no one leaf's
// cost stands for all.
static double cpuid_cost(long n) {
  static const unsigned leaves[] = {0, 1, 7, 0xd, 0x80000000u, 0x80000001u};
  enum { BATCHES = 21 };
  double batch[BATCHES];
  for (int b = 0; b < BATCHES; ++b) {
    const double start = now();
    for (long i = 0; i < n; ++i) {
      unsigned a, bx, c, d;
      // The instruction is volatile asm: it runs though its results go unread.
      __cpuid_count(leaves[i % 6], 0, a, bx, c, d);
      (void)a, (void)bx, (void)c, (void)d;
    }
    batch[b] = (now() - start) * 1e9 / (double)n;
  }
  qsort(batch, BATCHES, sizeof batch[0], compare);
  return batch[BATCHES / 2];
}

static void fail(const char *what) {
  fprintf(stderr, "bench-stepper: %s: %s\n", what, strerror(errno));
  exit(1);
}

// Instructions run at each address of the program's own file, in a table
// that an address never leaves once in.
enum { SLOTS = 1 << 18 };
static struct { uint64_t at, count; } table[SLOTS];

static void tally(uint64_t at) {
  for (uint64_t i = (at * 0x9e3779b97f4a7c15u) >> 46;; i = (i + 1) % SLOTS) {
    if (table[i].at == at || table[i].count == 0) {
      table[i].at = at;
      ++table[i].count;
      return;
    }
  }
}

// Where the kernel mapped the program's file: [*low, *high).
static void mapped(pid_t child, const char *path, uint64_t *low, uint64_t *high) {
  char maps[64], line[4096 + 128];
  // The buffer's size is given; Annex K's checked variant would add nothing.
  // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.DeprecatedOrUnsafeBufferHandling)
  snprintf(maps, sizeof maps, "/proc/%d/maps", (int)child);
  FILE *f = fopen(maps, "r");
  if (f == NULL) fail(maps);
  *low = UINT64_MAX;
  *high = 0;
  while (fgets(line, sizeof line, f)) {
    // start-end perms offset device inode path
    char *rest;
    const uint64_t start = strtoull(line, &rest, 16);
    const uint64_t end = strtoull(rest + 1, NULL, 16);
    const char *name = strchr(line, '/');
    line[strcspn(line, "\n")] = 0;
    if (name != NULL && strcmp(name, path) == 0) {
      if (start < *low) *low = start;
      if (end > *high) *high = end;
    }
  }
  fclose(f);
}


// Starts the program traced, stopped before its first instruction, its
// standard input from input and its output and error in /dev/null.
static pid_t start_traced(char **argv, const char *input) {
  const pid_t child = fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    const int in = open(input, O_RDONLY);
    const int out = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0) fail(input);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // The same addresses every run: where the stack and the libraries lie
    // changes how many instructions the loader's and string functions take.
    if (personality(ADDR_NO_RANDOMIZE) < 0) fail("personality");
    if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) != 0) fail("ptrace");
    execv(argv[0], argv);
    _exit(127);
  }
  int status;
  // The stop at exec: the program's first instruction is next.
  if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) fail("exec");
  // The program dies with the stepper, whatever ends it.
  ptrace(PTRACE_SETOPTIONS, child, NULL, (void *)PTRACE_O_EXITKILL);
  return child;
}

// What the single steps counted.
struct counts {
  uint64_t steps, cpuids, before;
  int status;
};

// Single-steps the main thread to its end, or returns 0 past the time limit
// with the program killed. Addresses in [low, high) are the program's file's;
// before counts the instructions until the first at start.
static int step_to_end(pid_t child, uint64_t start, uint64_t low, uint64_t high, double limit,
                       struct counts *counts) {
  counts->steps = counts->cpuids = 0;
  counts->before = UINT64_MAX;
  int signal = 0;
  const double deadline = now() + limit;
  for (;;) {
    struct user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, child, NULL, &regs) != 0) fail("registers");
    errno = 0;
    const long word = ptrace(PTRACE_PEEKTEXT, child, (void *)regs.rip, NULL);
    if (errno == 0 && (word & 0xffff) == 0xa20f) ++counts->cpuids;  // 0f a2: cpuid
    const int own = regs.rip >= low && regs.rip < high;
    if (regs.rip == start && counts->before == UINT64_MAX) counts->before = counts->steps;
    if (ptrace(PTRACE_SINGLESTEP, child, NULL, (void *)(long)signal) != 0) fail("step");
    if (waitpid(child, &counts->status, __WALL) != child) fail("wait");
    if (WIFEXITED(counts->status) || WIFSIGNALED(counts->status)) return 1;
    // A signal stops the program before it runs the next instruction: no
    // step, and the signal goes on with the next one.
    signal = WSTOPSIG(counts->status) == SIGTRAP ? 0 : WSTOPSIG(counts->status);
    if (signal == 0) {
      ++counts->steps;
      if (own) tally(regs.rip);
    }
    if ((counts->steps & 0xffff) == 0 && now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &counts->status, 0);
      return 0;
    }
  }
}

static void print_counts(const struct counts *counts, uint64_t low) {
  // The exit system call is the last instruction, and counts.
  const uint64_t all = counts->steps + 1;
  printf("instructions %llu\ncpuid %llu\nbase %llx\nbefore %llu\n", (unsigned long long)all,
         (unsigned long long)counts->cpuids, (unsigned long long)low,
         (unsigned long long)(counts->before == UINT64_MAX ? all : counts->before));
  for (int i = 0; i < SLOTS; ++i) {
    if (table[i].count) {
      printf("at %llx %llu\n", (unsigned long long)table[i].at,
             (unsigned long long)table[i].count);
    }
  }
}

int main(int argc, char **argv) {
  const char *input = "/dev/null";
  double limit = 120;
  uint64_t start = UINT64_MAX;
  int first = 1;
  if (argc == 3 && strcmp(argv[1], "--cpuid-cost") == 0) {
    printf("cpuid_ns %.1f\n", cpuid_cost(atol(argv[2])));
    return 0;
  }
  while (first + 1 < argc && argv[first][0] == '-') {
    if (strcmp(argv[first], "--input") == 0) input = argv[first + 1];
    else if (strcmp(argv[first], "--limit") == 0) limit = atof(argv[first + 1]);
    else if (strcmp(argv[first], "--start") == 0) start = strtoull(argv[first + 1], NULL, 16);
    else break;
    first += 2;
  }
  if (first >= argc || argv[first][0] == '-') {
    fputs("usage: bench-stepper [--input FILE] [--limit SECONDS] PROGRAM [ARGUMENTS...]\n"
          "       bench-stepper --cpuid-cost N\n", stderr);
    return 2;
  }
  const pid_t child = start_traced(argv + first, input);
  char path[4096];
  if (realpath(argv[first], path) == NULL) fail(argv[first]);
  uint64_t low, high;
  mapped(child, path, &low, &high);
  if (start != UINT64_MAX) start += low;
  struct counts counts;
  if (!step_to_end(child, start, low, high, limit, &counts)) {
    fprintf(stderr, "bench-stepper: still running after %.0f s\n", limit);
    return 1;
  }
  print_counts(&counts, low);
  if (WIFSIGNALED(counts.status)) {
    fprintf(stderr, "bench-stepper: the program ended on signal %d\n", WTERMSIG(counts.status));
    return 1;
  }
  return WEXITSTATUS(counts.status) == 0 ? 0 : 1;
}
