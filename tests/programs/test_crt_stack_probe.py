"""The project's run-time's stack probe over pages not yet committed
(tests/crt/stack_probe.c says how): a frame that covers guard pages touches
every one of them, from the top down, the lowest one by the probe's last
touch, at the frame's lowest byte.
"""
import unittest

import runner
from expected import text as lines


class Probe(unittest.TestCase):
    def test_frame_touches_its_pages_from_the_top_down(self):
        status, out = runner.run()
        # The four pages guarded before the probe, and after it: a page the
        # probe skipped, or touched before the one above it, shows '+'.
        self.assertEqual(out, lines("++++", "----"))
        self.assertEqual(status, 0)


if __name__ == "__main__":
    runner.main()
