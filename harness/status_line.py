"""The scripts' status line (harness/stress_run.py, tests/programs/stress.py,
bench/run.py): on a terminal one line rewritten in place at every call,
elsewhere (a log) a plain line at most every 30 s."""
import sys
import time

EVERY = 30.0  # seconds between lines in a log


class StatusLine:
    def __init__(self, stream=None):
        self.stream = stream or sys.stdout
        self.terminal = self.stream.isatty()
        self.shown = None

    def show(self, text):
        if self.terminal:
            print(f"\r\033[K{text}", end="", file=self.stream, flush=True)
        elif self.shown is None or time.monotonic() - self.shown >= EVERY:
            print(text, file=self.stream, flush=True)
            self.shown = time.monotonic()

    def clear(self):
        """The line erased, for what is printed next."""
        if self.terminal:
            print("\r\033[K", end="", file=self.stream, flush=True)
