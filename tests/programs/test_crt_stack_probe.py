"""The project's run-time's stack probe over pages not yet committed
(tests/crt/stack_probe.c says how). A frame that covers guard pages touches
every one of them, from the top down. It touches the lowest one by the
probe's last touch, at the frame's lowest byte.

The probe's own machine code also runs natively, in a Linux program of the
same processor (tests/crt/probe_sweep.c), for every layout near a page
boundary. Those are the caller's stack pointer within 16 bytes of one, and
the frame's size too, up to four pages.
"""
import os
import subprocess
import unittest

from harness import runner
from harness import target
from harness.expected import text as lines

# The sweep program, and the probe's machine code it runs.
SWEEP = os.environ.get("KO_PROBE_SWEEP", "")
CODE = os.environ.get("KO_PROBE_CODE", "")
PAGE = 4096
NEAR = [*range(16), *range(PAGE - 16, PAGE)]
LAYOUTS = [(offset, pages * PAGE + rest)
           for offset in NEAR for pages in range(4) for rest in NEAR if pages or rest]


def aligned(layout):
    """Whether a compiler can call the probe so: its stack pointer and sizes
    are multiples of the pointer's width."""
    return all(n % (target.BITS // 8) == 0 for n in layout)


class Probe(unittest.TestCase):
    def test_frame_touches_its_pages_from_the_top_down(self):
        status, out = runner.run()
        # The four pages guarded before the probe, and after it: a page the
        # probe skipped, or touched before the one above it, shows '+'.
        self.assertEqual(out, lines("++++", "----"))
        self.assertEqual(status, 0)


class Sweep(unittest.TestCase):
    maxDiff = None  # every layout that went wrong

    def test_every_layout_near_a_page_boundary(self):
        if not SWEEP:
            self.skipTest("the build found no Linux compiler and objcopy for its processor")
        # A misaligned layout is one a compiler never makes, but hand-written
        # code may: there the return address pushed by i386's _alloca spans
        # two pages, and the processor touches the lower one first.
        for name, chosen in (("aligned", aligned), ("misaligned", lambda layout: not aligned(layout))):
            with self.subTest(name):
                layouts = [layout for layout in LAYOUTS if chosen(layout)]
                done = subprocess.run([SWEEP, CODE], capture_output=True, text=True,
                                      timeout=runner.TIME_LIMIT,
                                      input="".join(f"{offset} {size}\n" for offset, size in layouts))
                results = done.stdout.splitlines()
                self.assertEqual((done.returncode, len(results)), (0, len(layouts)), done.stderr)
                wrong = [f"stack pointer {offset} bytes into its page, size {size}: {result}"
                         for (offset, size), result in zip(layouts, results) if result != "ok"]
                self.assertEqual(wrong, [])


if __name__ == "__main__":
    runner.main()
