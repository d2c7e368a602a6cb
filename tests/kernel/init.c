// The guest's first process in a full-system boot (harness/kernel.py
// makes its initramfs). It runs /ko/program the number of times in /ko/runs,
// each with standard input at its end. It counts the runs whose status,
// standard output and standard error are exactly /ko/status, /ko/expected and
// nothing. Then it runs the contract test /ko/contract-test where there is
// one, its output on the console, and powers the machine off.
// Run as any process but the first (the host's test of its count), it mounts
// nothing, powers nothing off and reads its files from the folder it starts
// in. Each line of its own starts with "ko: " for the host to read:
//   ko: kernel RELEASE MACHINE cpus N
//   ko: runs N normal M
//   ko: unlike: status S output "..." error "..."   (the first run unlike the normal one)
//   ko: contract-test status S
//   ko: done
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

enum { MAX_OUTPUT = 1 << 16 };

// The whole of a small file into the buffer, its length in *size; exits on
// failure. Each file read has a buffer of its own: a run's standard error must
// not overwrite the expected output that later runs are compared with.
static char *slurp(const char *path, char buffer[MAX_OUTPUT], size_t *size) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    printf("ko: cannot open %s: %s\n", path, strerror(errno));
    exit(1);
  }
  size_t have = 0;
  ssize_t got;
  while (have < MAX_OUTPUT && (got = read(fd, buffer + have, MAX_OUTPUT - have)) > 0)
    have += (size_t)got;
  (void)close(fd);
  *size = have;
  return buffer;
}

// Runs argv with standard input at its end and standard output and error
// into the two files, emptied first; returns its wait status.
static int run(char *const argv[], const char *out, const char *err) {
  (void)fflush(stdout);
  (void)unlink(out);
  (void)unlink(err);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    // Appended to: standard output and error may share a file.
    int o = open(out, O_WRONLY | O_CREAT | O_APPEND, 0600);
    int e = open(err, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
    execv(argv[0], argv);
    _exit(127);
  }
  int status = -1;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

// A status as the host's Python shows one: the exit code, or minus the signal.
static int shown(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return 1000;
}

static void print_escaped(const char *bytes, size_t size) {
  putchar('"');
  for (size_t i = 0; i < size; ++i) {
    unsigned char c = (unsigned char)bytes[i];
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\')
      putchar(c);
    else
      printf("\\x%02x", c);
  }
  putchar('"');
}

// As the first process: the guest's /proc and /dev, with / as its folder.
static void mount_guest(void) {
  if (chdir("/") != 0) printf("ko: chdir /: %s\n", strerror(errno));
  (void)mkdir("/proc", 0755);
  (void)mkdir("/dev", 0755);
  if (mount("proc", "/proc", "proc", 0, NULL) != 0) printf("ko: mount /proc: %s\n", strerror(errno));
  if (mount("devtmpfs", "/dev", "devtmpfs", 0, NULL) != 0 && errno != EBUSY)
    printf("ko: mount /dev: %s\n", strerror(errno));
}

// Zeroed, so that a number read into them ends.
static char runs_text[MAX_OUTPUT], status_text[MAX_OUTPUT];
static char want[MAX_OUTPUT], out[MAX_OUTPUT], err[MAX_OUTPUT];

// Runs the program as many times as ko/runs says and counts the runs exactly
// like the normal one; the first run unlike it is shown whole.
static void count_runs(void) {
  size_t size;
  const long runs = strtol(slurp("ko/runs", runs_text, &size), NULL, 10);
  const int want_status = (int)strtol(slurp("ko/status", status_text, &size), NULL, 10);
  size_t want_size;
  (void)slurp("ko/expected", want, &want_size);
  char *program[] = {"ko/program", NULL};
  long normal = 0;
  int told = 0;
  for (long i = 0; i < runs; ++i) {
    const int status = shown(run(program, "tmp/out", "tmp/err"));
    size_t out_size, err_size;
    (void)slurp("tmp/out", out, &out_size);
    (void)slurp("tmp/err", err, &err_size);
    if (status == want_status && out_size == want_size && memcmp(out, want, want_size) == 0 &&
        err_size == 0) {
      ++normal;
    } else if (!told) {
      told = 1;
      printf("ko: unlike: status %d output ", status);
      print_escaped(out, out_size);
      printf(" error ");
      print_escaped(err, err_size);
      putchar('\n');
    }
  }
  printf("ko: runs %ld normal %ld\n", runs, normal);
}

// The contract test where there is one, its output on the console.
static void run_contract_test(void) {
  if (access("ko/contract-test", X_OK) != 0) return;
  // With no manifest it runs itself, not under qemu-user: its real-limit
  // cases run here.
  (void)unsetenv("KO_MANIFEST");
  (void)setenv("GTEST_COLOR", "no", 1);
  char *test[] = {"ko/contract-test", NULL};
  // Its output in one write once it has ended: a console that takes it
  // line by line can keep a malta machine waiting for seconds at a time.
  const int status = shown(run(test, "tmp/contract", "tmp/contract"));
  size_t out_size;
  (void)slurp("tmp/contract", out, &out_size);
  (void)fwrite(out, 1, out_size, stdout);
  printf("ko: contract-test status %d\n", status);
}

int main(void) {
  // Unbuffered: the console's last lines must show how far it came.
  setvbuf(stdout, NULL, _IONBF, 0);
  const int guest = getpid() == 1;
  if (guest) mount_guest();
  // Its files' paths from here on are relative: / in the guest.
  (void)mkdir("tmp", 01777);

  struct utsname name;
  (void)uname(&name);
  printf("ko: kernel %s %s cpus %ld\n", name.release, name.machine, sysconf(_SC_NPROCESSORS_ONLN));
  count_runs();
  run_contract_test();
  printf("ko: done\n");
  if (guest) {
    sync();
    (void)reboot(RB_POWER_OFF);
  }
  return 0;
}
