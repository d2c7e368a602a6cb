"""The Windows zip's README.txt (package/README.txt.in, its lists made from
the ko_deliverable calls), against the programs this build ships: each is
listed once with what it does and once with its oldest Windows as its header
has it, says "press Enter" exactly where its normal run waits for input, and
ends its normal run with status 0, as the README says of all of them. Every
Windows build writes the same README, so the builds that share a zip check
it for all of its programs between them.

Configured by the test's environment (set by CTest): KO_MANIFEST, the
build's manifest; KO_README, the README this build wrote.
"""
import os
import re
import unittest

import cases
import expected
import target

# A program's line: its file name, then its text from the column of the rest.
LISTED = re.compile(r"^(\S+\.exe) +(\S.*)$")


def lists(text):
    """The README's two lists, each {file name: its text, continued lines
    joined}: what each program does, then its oldest Windows."""
    found, current, name = [], None, None
    for line in text.split("\r\n"):
        listed = LISTED.match(line)
        if listed:
            if current is None:
                current = {}
                found.append(current)
            name = listed[1]
            current.setdefault(name, []).append(listed[2])
        elif line.startswith(" ") and current is not None:
            current[name].append(line.strip())
        else:
            current = None
    return [{name: " ".join(parts) for name, parts in entries.items()} for entries in found]


class Readme(unittest.TestCase):
    def setUp(self):
        with open(os.environ["KO_README"], "rb") as f:
            self.text = f.read().decode("ascii")
        self.shipped = [e for e in target.MANIFEST["files"] if e["unit"] and e["shipped"]]
        self.assertTrue(self.shipped, "this build ships no program")

    def test_two_lists_of_the_same_programs(self):
        found = lists(self.text)
        self.assertEqual(len(found), 2, "not a list of programs and one of their oldest Windows")
        about, oldest = found
        self.assertEqual(list(about), list(oldest))

    def test_each_shipped_program_is_listed_as_it_is(self):
        about, oldest = lists(self.text)
        for entry in self.shipped:
            with self.subTest(entry["name"]):
                self.assertIn(entry["name"], about)
                self.assertTrue(oldest.get(entry["name"], "").endswith(f"({entry['windows']})"),
                                oldest.get(entry["name"]))
                normal = expected.normal_run(entry["deliverable"])
                self.assertEqual("press Enter" in about[entry["name"]], normal.reads_input)
                self.assertEqual(normal.status, 0)


if __name__ == "__main__":
    cases.main()
