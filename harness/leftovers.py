#!/usr/bin/env python3
"""Fails, naming them, while processes that a command started still run
after it: every process whose environment holds MARK (NAME=VALUE), which the
command set before it started anything, but this one and its callers.
Wine's servers, Wine's helper processes and programs under qemu all inherit
the mark. A process already told to end gets a few seconds to go.

Usage: python3 -m harness.leftovers NAME=VALUE
"""
import os
import sys
import time

GRACE = 10  # seconds


def callers():
    """This process and every process it runs under."""
    pids, pid = set(), os.getpid()
    while pid > 0 and pid not in pids:
        pids.add(pid)
        try:
            with open(f"/proc/{pid}/status", encoding="ascii", errors="replace") as status:
                pid = next(int(line.split()[1]) for line in status if line.startswith("PPid:"))
        except (OSError, StopIteration):
            break
    return pids


def marked(mark, exclude):
    """{pid: command line} of the running processes that carry the mark."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) in exclude:
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as environ:
                if mark not in environ.read().split(b"\0"):
                    continue  # a zombie's environment reads as empty
            with open(f"/proc/{name}/cmdline", "rb") as cmdline:
                words = cmdline.read().split(b"\0")
            found[int(name)] = b" ".join(words).decode(errors="replace").strip()
        except OSError:  # ended meanwhile, or not ours to read
            continue
    return found


def main():
    if len(sys.argv) != 2 or "=" not in sys.argv[1]:
        raise SystemExit(__doc__)
    mark, exclude = os.fsencode(sys.argv[1]), callers()
    deadline = time.monotonic() + GRACE
    while (left := marked(mark, exclude)) and time.monotonic() < deadline:
        time.sleep(0.2)
    for pid, command in sorted(left.items()):
        print(f"still running: {pid} {command}")
    return 1 if left else 0


if __name__ == "__main__":
    sys.exit(main())
