"""What each deliverable gives on a normal run, for the tests that run every
deliverable the same way (hostile streams, stress, checkers).

A row per deliverable, keyed by its file name without ".exe": the module of
its own program test, the name of the exact output there (standard input at
its end), the exit status, and whether it reads standard input.
"""
import collections
import importlib
import os

import runner

Normal = collections.namedtuple("Normal", "output status reads_input")

DELIVERABLES = {
    "thread-test-posix": ("test_thread_test_posix", "SUCCESS", 0, True),
    "thread-test-win32": ("test_thread_test_win32", "SUCCESS", 0, True),
    "platform-probe": ("test_platform_probe", "OUTPUT", 0, False),
    "platform-probe-2": ("test_platform_probe", "OUTPUT", 0, False),
}


def normal_run(program=None):
    """The normal run of KO_PROGRAM (or of the given program)."""
    name = os.path.basename(program or runner.PROGRAM)
    if name.endswith(".exe"):
        name = name[:-len(".exe")]
    module, output, status, reads_input = DELIVERABLES[name]
    return Normal(getattr(importlib.import_module(module), output), status, reads_input)
