"""Runs a Python test file's cases (unittest, verbose). Where CTest asks for
it (KO_CASES, a file's path), it writes each case to a JUnit file of its own.
A case is every test and every subtest, with its outcome and, for a skip, its
reason. The table of targets (harness/targets.py) reads them. A test with
subtests is its subtests: its own success is not a case more.
"""
import os
import sys
import time
import unittest
import xml.etree.ElementTree as ET


class Recorded(unittest.TextTestResult):
    """A verbose result that keeps (id, outcome, text, seconds) of each case:
    outcome "passed", "failure", "error" or "skipped"."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.cases = []
        self.began = {}
        self.with_subtests = set()

    def startTest(self, test):
        self.began[test.id()] = time.monotonic()
        super().startTest(test)

    def record(self, test, outcome, text=""):
        # A subtest's time is its test's so far.
        began = self.began.get(test.id(), self.began.get(getattr(test, "test_case", test).id()))
        self.cases.append((test.id(), outcome, text, time.monotonic() - (began or time.monotonic())))

    def addSuccess(self, test):
        super().addSuccess(test)
        if test.id() not in self.with_subtests:
            self.record(test, "passed")

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self.record(test, "failure", self._exc_info_to_string(err, test))

    def addError(self, test, err):
        super().addError(test, err)
        self.record(test, "error", self._exc_info_to_string(err, test))

    def addSkip(self, test, reason):
        super().addSkip(test, reason)
        self.record(test, "skipped", reason)

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        self.with_subtests.add(test.id())
        if err is None:
            self.record(subtest, "passed")
        else:
            failed = issubclass(err[0], test.failureException)
            self.record(subtest, "failure" if failed else "error",
                        self._exc_info_to_string(err, test))


def junit(name, cases):
    """The JUnit document of the cases, as one suite named `name`."""
    count = {outcome: sum(1 for case in cases if case[1] == outcome)
             for outcome in ("failure", "error", "skipped")}
    suite = ET.Element("testsuite", name=name, tests=str(len(cases)), failures=str(count["failure"]),
                       errors=str(count["error"]), skipped=str(count["skipped"]))
    for case_id, outcome, text, seconds in cases:
        case = ET.SubElement(suite, "testcase", name=case_id, time=f"{seconds:.3f}")
        if outcome != "passed":
            ET.SubElement(case, outcome, message=text.splitlines()[0] if text else "").text = text
    return ET.ElementTree(suite)


def main(argv=None):
    """unittest.main of the calling file, verbose, with its cases written to
    KO_CASES where that is set; exits with unittest's status."""
    path = os.environ.get("KO_CASES")
    if path:
        # A run that ends before it writes leaves no earlier run's cases.
        if os.path.exists(path):
            os.remove(path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
    runner = unittest.TextTestRunner(resultclass=Recorded, verbosity=2)
    program = unittest.main(module="__main__", argv=argv, testRunner=runner, exit=False)
    if path:
        name = os.path.splitext(os.path.basename(path))[0]
        junit(name, program.result.cases).write(path, encoding="utf-8", xml_declaration=True)
    sys.exit(0 if program.result.wasSuccessful() else 1)
