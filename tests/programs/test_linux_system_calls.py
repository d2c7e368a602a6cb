"""The x86 program of this build's Linux archive on its oldest kernel, as
far as its system calls go: with every call newer than its ELF note's
kernel failing with ENOSYS, it gives its normal run.

Besides runner.py's settings: KO_DELIVERABLE, the program it ships.
"""
import errno
import subprocess
import unittest

import seccomp

from harness import elf
from harness import runner
from harness import target
import linux_archive
from linux_archive import setUpModule, unpacked_elf  # noqa: F401 (unittest runs it)
from test_normal_run import NORMAL


# The x86 system calls newer than Linux 3.2 (glibc's oldest kernel on x86,
# the start of the table) up to 6.1. Debian 12's C library is built against
# 6.1's headers, so that it names no newer one. Each is given with the first
# release whose arch/x86/entry/syscalls/syscall_64.tbl (or syscall_32.tbl)
# lists it. Numbers are handed out in order, so a call's number places it
# among the others (x86-64 312 kcmp to 450 set_mempolicy_home_node, i386
# 349 kcmp on). The one exception is close_range, 436, merged in 5.9 after
# 437 and 438 in 5.6. kexec_file_load is x86-64's alone. The i386 socket calls (4.3) and
# System V IPC calls (5.1) of their own are left out: libseccomp folds each
# into socketcall or ipc, which every kernel has.
NEWER_CALLS = {
    (3, 5): "kcmp", (3, 8): "finit_module", (3, 14): "sched_setattr sched_getattr",
    (3, 15): "renameat2", (3, 17): "seccomp getrandom memfd_create",
    (3, 18): "bpf", (3, 19): "execveat", (4, 3): "userfaultfd membarrier", (4, 4): "mlock2",
    (4, 5): "copy_file_range", (4, 6): "preadv2 pwritev2",
    (4, 9): "pkey_mprotect pkey_alloc pkey_free", (4, 11): "statx",
    (4, 18): "io_pgetevents rseq",
    (5, 1): "pidfd_send_signal io_uring_setup io_uring_enter io_uring_register",
    (5, 2): "open_tree move_mount fsopen fsconfig fsmount fspick",
    (5, 3): "pidfd_open clone3", (5, 6): "openat2 pidfd_getfd", (5, 8): "faccessat2",
    (5, 9): "close_range", (5, 10): "process_madvise", (5, 11): "epoll_pwait2",
    (5, 12): "mount_setattr", (5, 13): "landlock_create_ruleset landlock_add_rule landlock_restrict_self",
    (5, 14): "quotactl_fd memfd_secret", (5, 15): "process_mrelease", (5, 16): "futex_waitv",
    (5, 17): "set_mempolicy_home_node",
}
NEWER_X86_64_CALLS = {(3, 17): "kexec_file_load"}
NEWER_I386_CALLS = {
    (4, 12): "arch_prctl",
    (5, 1): "clock_gettime64 clock_settime64 clock_adjtime64 clock_getres_time64"
            " clock_nanosleep_time64 timer_gettime64 timer_settime64 timerfd_gettime64"
            " timerfd_settime64 utimensat_time64 pselect6_time64 ppoll_time64"
            " io_pgetevents_time64 recvmmsg_time64 mq_timedsend_time64 mq_timedreceive_time64"
            " semtimedop_time64 rt_sigtimedwait_time64 futex_time64 sched_rr_get_interval_time64",
}
OLDEST_IN_TABLE = (3, 2, 0)


class KernelFilter(unittest.TestCase):
    """The x86 program on its oldest kernel, as far as its system calls go:
    every call newer than its ELF note's kernel fails with ENOSYS."""

    def test_normal_run_with_newer_system_calls_failing(self):
        if not linux_archive.runs_under_filter():
            self.skipTest("only a native x86 program with an oldest kernel in its ELF note runs under the filter")
        kernel = elf.oldest_kernel(unpacked_elf())
        self.assertGreaterEqual(kernel, OLDEST_IN_TABLE, "the table does not reach back to it")
        i386 = target.MANIFEST["target"]["processor"] == "i686"
        arch = seccomp.Arch.X86 if i386 else seccomp.Arch.X86_64
        calls = [name for table in (NEWER_CALLS, NEWER_I386_CALLS if i386 else NEWER_X86_64_CALLS)
                 for version, names in table.items() if version > kernel[:2] for name in names.split()]
        self.assertTrue(calls)

        def failing_newer_calls():
            # The program's own architecture only: the x86-64 start-up of
            # an i386 program runs unfiltered.
            rules = seccomp.SyscallFilter(seccomp.ALLOW)
            if i386:
                rules.remove_arch(seccomp.Arch.NATIVE)
                rules.add_arch(arch)
                rules.set_attr(seccomp.Attr.ACT_BADARCH, seccomp.ALLOW)
            for name in calls:
                rules.add_rule(seccomp.ERRNO(errno.ENOSYS), name)
            rules.load()

        for name in calls:
            self.assertGreaterEqual(seccomp.resolve_syscall(arch, name), 0, f"libseccomp has no {name}")
        done = subprocess.run([linux_archive.program()], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=runner.TIME_LIMIT,
                              preexec_fn=failing_newer_calls)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (NORMAL.status, NORMAL.output, b""))


if __name__ == "__main__":
    runner.main()
