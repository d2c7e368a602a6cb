"""tests/static/checker.py on a fixture compile database: several units of
ours, one generated in the build folder and one external, with a stand-in
checker that names the units it is told to. It passes only when the checker
names every unit of ours and no other, and ends with status 0.
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

from harness import c_locale
from harness import cases

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "checker.py")
TIME_LIMIT = 30
RAN = "Checking {} ..."
# Prints its arguments after the first, a line each, and ends with the first.
STAND_IN = "import sys; print('\\n'.join(sys.argv[2:])); sys.exit(int(sys.argv[1]))"

# The database's units, by the folder they are under.
OURS = ["programs/a.cpp", "programs/b.cpp", "tests/posix/c.cpp"]
GENERATED = "build/gen.cpp"
EXTERNAL = "googletest.cc"

# (what the checker does, the units it names, its status, the failures)
CASES = [
    ("checks every unit of ours", OURS, 0, []),
    ("leaves a later unit out", OURS[:2], 0, [f"not checked: {OURS[2]}"]),
    ("checks an external unit too", OURS + [EXTERNAL], 0, [f"checked, but not ours: {EXTERNAL}"]),
    ("checks a generated unit too", OURS + [GENERATED], 0,
     [f"checked, but not ours: {GENERATED}"]),
    ("ends with a status", OURS, 1, ["the checker ended with status 1"]),
]


class Checker(unittest.TestCase):
    maxDiff = None

    def test_cases(self):
        with tempfile.TemporaryDirectory() as folder:
            # A source folder whose name holds what a path may: checker.py matches it literally.
            source = os.path.join(folder, "src & b\u00fcro [1]")
            build = os.path.join(source, "build")
            where = {unit: os.path.join(source, unit) for unit in OURS + [GENERATED]}
            where[EXTERNAL] = os.path.join(folder, EXTERNAL)
            database = os.path.join(folder, "compile_commands.json")
            with open(database, "w", encoding="utf-8") as f:
                # Relative files too, as the database may hold them.
                json.dump([{"directory": os.path.dirname(path), "file": os.path.basename(path),
                            "command": "c++ -c"} for path in where.values()], f)
            for what, named, status, failures in CASES:
                with self.subTest(what):
                    command = [sys.executable, CHECKER, "--database", database, "--source", source,
                               "--build", build, "--ran", RAN, "--",
                               sys.executable, "-c", STAND_IN, str(status)]
                    command += [RAN.replace("{}", where[unit]) for unit in named]
                    done = subprocess.run(command, capture_output=True, text=True,
                                          timeout=TIME_LIMIT, env=c_locale.environment())
                    out = done.stdout.replace(source + os.sep, "").replace(folder + os.sep, "")
                    self.assertEqual(
                        (done.returncode, [line[len("FAILED "):] for line in out.splitlines()
                                           if line.startswith("FAILED ")]),
                        (1 if failures else 0, failures), done.stdout + done.stderr)
                    self.assertIn(f"{len(OURS)} units of ours in the compile database, 2 others",
                                  out)


if __name__ == "__main__":
    cases.main()
