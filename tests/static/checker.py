"""A static checker over a build's compile database, and what it checked.

Runs the checker's command. It passes when the checker reports nothing and
the units it names in its output are exactly the units of ours in the
database. Those are the units under the source folder but not under the build
folder (which holds generated files), whatever the checker's own filter says.
A unit of ours the filter
drops, or an external one it lets through (GoogleTest's), fails the test.

RAN is how one line of the checker's output names a unit it checks: a
shell-style pattern in which {} stands for the unit's absolute path.

usage: checker.py --database FILE --source DIR --build DIR --ran RAN -- COMMAND...
"""

import argparse
import fnmatch
import glob
import json
import os
import sys

from harness import bounded
from harness import c_locale

TIME_LIMIT = 280  # below the test's own, so the report is this script's


def under(path, folder):
    return os.path.commonpath([path, folder]) == folder


def units(database, source, build):
    """The database's units, absolute: ours, and the others."""
    with open(database, encoding="utf-8") as f:
        entries = json.load(f)
    every = {os.path.normpath(os.path.join(e["directory"], e["file"])) for e in entries}
    ours = {u for u in every if under(u, source) and not under(u, build)}
    return ours, every - ours


def run(command):
    """The command's status and its output, read in the C locale."""
    status, out = bounded.run(command, TIME_LIMIT, env=c_locale.environment())
    return status, out.decode("utf-8", "replace")


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("--database", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--ran", required=True)
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    source, build = (os.path.normpath(d) for d in (args.source, args.build))
    ours, external = units(args.database, source, build)

    status, out = run(args.command)
    sys.stdout.write(out)
    lines = out.splitlines()

    def checked(unit):
        pattern = args.ran.replace("{}", glob.escape(unit))
        return any(fnmatch.fnmatchcase(line, pattern) for line in lines)

    failures = []
    if status != 0:
        failures.append(f"the checker ended with status {status}")
    failures += [f"not checked: {u}" for u in sorted(ours) if not checked(u)]
    failures += [f"checked, but not ours: {u}" for u in sorted(external) if checked(u)]
    if not ours:
        failures.append(f"no unit of ours in {args.database}")
    print(f"{len(ours)} units of ours in the compile database, {len(external)} others")
    for failure in failures:
        print(f"FAILED {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
