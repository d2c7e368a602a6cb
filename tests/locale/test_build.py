"""The build's own tools under another language: a unit whose divisions hppa
makes as calls to millicode, compiled and linked again by this build under a
Turkish locale, where `I` lowers to a dotless `ı`. Every compiler, assembler
and linker must read its input as in the C locale.

Configured by its environment:
  KO_BUILD_DIR  the build's folder
  KO_CMAKE      the cmake that configured it
  KO_TARGET     the unit's target, made again: its program, or its object
                alone where the build cannot link it
  KO_OBJECT     its object, and KO_PROGRAM its program where it has one,
                removed first
"""
import os
import subprocess
import tempfile
import unittest

from harness import cases

TARGET = os.environ["KO_TARGET"]
MADE = [os.environ[name] for name in ("KO_OBJECT", "KO_PROGRAM") if name in os.environ]
TURKISH = "tr_TR.UTF-8"
TIME_LIMIT = 100


def turkish(scratch):
    """The environment in a Turkish locale made in `scratch` from Debian's
    locales; fails where it cannot be made or does not load."""
    name, _, charset = TURKISH.partition(".")
    subprocess.run(["localedef", "-i", name, "-f", charset, os.path.join(scratch, TURKISH)],
                   check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=TIME_LIMIT)
    env = dict(os.environ, LOCPATH=scratch, LANG=TURKISH, LC_ALL=TURKISH, LANGUAGE="tr")
    loaded = subprocess.run(["locale", "charmap"], env=env, capture_output=True, text=True,
                            check=True, timeout=TIME_LIMIT)
    if loaded.stderr or loaded.stdout.strip() != charset:
        raise AssertionError(f"{TURKISH} does not load here: {loaded.stdout}{loaded.stderr}")
    return env


class Build(unittest.TestCase):
    def test_a_unit_is_made_the_same_under_a_turkish_locale(self):
        for path in MADE:
            if os.path.exists(path):
                os.remove(path)
        with tempfile.TemporaryDirectory() as scratch:
            done = subprocess.run([os.environ["KO_CMAKE"], "--build", os.environ["KO_BUILD_DIR"], "--target", TARGET],
                                  env=turkish(scratch), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  encoding="utf-8", errors="replace", timeout=TIME_LIMIT)
        self.assertEqual(done.returncode, 0, f"{TARGET} failed under {TURKISH}:\n{done.stdout[-3000:]}")
        for path in MADE:
            self.assertTrue(os.path.isfile(path), f"{path} was not made again")


if __name__ == "__main__":
    cases.main()
