"""thread-test-posix under real resource limits, as an unprivileged user: a
process limit that leaves no room for a thread, and an address space too small
for a thread's stack. The run prints the failure line with the real negated
error number and ends with status 2; it never crashes or hangs.

Besides runner.py's settings:
  KO_UNUSED_UID  the program that prints the unprivileged user's uid
                 (tests/posix/unused_uid.h)
"""
import errno
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import expected
from harness import runner
from harness import target

# glibc sizes the default thread stack from RLIMIT_STACK: 1 GiB of it cannot
# fit into an address space of 256 MiB, which still holds the program itself
# (KiB here).
STACK_KIB = 1024 * 1024
ADDRESS_SPACE_KIB = 256 * 1024
# musl gives every thread a default stack of its own fixed size, 128 KiB
# whatever RLIMIT_STACK says, mapped with its guard page and the thread's own
# data (140 KiB in all here). The address space the program holds once it
# has started, plus half that stack, leaves it room to start and print its
# banner but none for a worker.
MUSL_THREAD_STACK_KIB = 128


@unittest.skipIf(target.EMULATED, "the limits would hold the emulator, not the program")
@unittest.skipUnless(os.geteuid() == 0, "switching to an unused uid needs root")
class RealLimit(unittest.TestCase):
    def setUp(self):
        # A copy the unprivileged user can reach, whatever the build folder's parents allow.
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        os.chmod(folder, 0o755)
        self.program = shutil.copy(runner.PROGRAM, folder)
        os.chmod(self.program, 0o755)

    def run_limited(self, limits):
        chosen = runner.run(os.environ["KO_UNUSED_UID"])
        self.assertEqual(chosen.status, 0, chosen)
        uid = chosen.out.decode("ascii").strip()
        # The limits are set last, by the shell that becomes the program: a
        # limit near the program's own size leaves setpriv no room to start.
        under = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
                 "bash", "-c", f'{limits} && exec "$0"']
        # In an AddressSanitizer build the leak check at exit runs in a thread
        # of its own, which the process limit leaves no room for either.
        env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + " detect_leaks=0"}
        done = runner.run(self.program, under=under, stderr=subprocess.PIPE, env=env)
        return done.status, done.out, done.err

    def check_failed_first_creation(self, limits):
        status, out, err = self.run_limited(limits)
        self.assertEqual(out, expected.text(*expected.POSIX_BANNER,
                                           f"Thread creation failed: {-errno.EAGAIN}"), err)
        self.assertEqual(status, 2, err)

    def test_process_limit_leaves_no_room_for_a_thread(self):
        self.check_failed_first_creation("ulimit -u 1")

    @unittest.skipIf(target.SANITIZED,
                     "the sanitizer run-time reserves most of the address space at start-up")
    def test_address_space_too_small_for_a_thread_stack(self):
        if target.LIBC == "musl":
            limits = f"ulimit -v {self.started_size_kib() + MUSL_THREAD_STACK_KIB // 2}"
        else:
            limits = f"ulimit -s {STACK_KIB} && ulimit -v {ADDRESS_SPACE_KIB}"
        self.check_failed_first_creation(limits)

    def started_size_kib(self):
        """The program's address space once it waits for its character: all it
        maps to start and print, its joined workers' stacks given back."""
        terminal = runner.Terminal(self.program)
        self.addCleanup(terminal.close)
        self.assertTrue(terminal.wait_for(b"Success!"), terminal.screen)
        with open(f"/proc/{terminal.child.pid}/status", encoding="ascii") as f:
            size = next(int(line.split()[1]) for line in f if line.startswith("VmSize:"))
        terminal.type(b"\n")
        self.assertEqual(terminal.status(), 0, terminal.screen)
        return size


if __name__ == "__main__":
    runner.main()
