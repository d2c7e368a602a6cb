"""The program of this build's Linux archive on qemu-user's processor
model below the target's baseline, where qemu has one: it must stop there
on an illegal instruction, or run where qemu-user enforces no model.

Besides runner.py's settings: KO_DELIVERABLE, the program it ships. The
manifest gives qemu-user's model below the target's baseline, "" for none
(runner.below_model), and whether qemu-user stops the program there
(runner.enforced).
"""
import signal
import unittest

from harness import runner
from harness import target
from linux_archive import on_model, setUpModule  # noqa: F401 (unittest runs it)
from test_normal_run import NORMAL

BELOW = target.MANIFEST["runner"]["below_model"]
ENFORCED = target.MANIFEST["runner"]["enforced"]


class ModelBelowBaseline(unittest.TestCase):
    def test_stops_the_program(self):
        if not BELOW:
            model = target.MANIFEST["runner"]["model"]
            self.skipTest("no model below this target's baseline is named (docs/targets.md says why)" if model
                          else "qemu-user has one model of this processor" if target.EMULATED
                          else "the program runs natively, on no qemu-user model")
        if not ENFORCED:
            self.skipTest(f"qemu-user does not enforce its {BELOW} model: the program runs there")
        done = on_model(BELOW)
        self.assertEqual(done.returncode, -signal.SIGILL, done)

    def test_runs_the_program_where_qemu_enforces_no_model(self):
        if not BELOW or ENFORCED:
            self.skipTest("qemu-user enforces this target's models, or no model below its baseline is named")
        done = on_model(BELOW)
        self.assertEqual((done.returncode, done.stdout), (NORMAL.status, NORMAL.output), done)


if __name__ == "__main__":
    runner.main()
