"""scripts/presets.py check, on the project's CMakePresets.json (every build
has its build, test and workflow presets) and on copies of it with one of a
build's presets missing or pointing elsewhere: each fails it, naming the
build.
"""
import copy
import json
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
PRESETS = os.path.join(SCRIPTS, "..", "CMakePresets.json")
TIME_LIMIT = 30


def drop(kind, name):
    def change(presets):
        presets[f"{kind}Presets"] = [p for p in presets[f"{kind}Presets"] if p["name"] != name]
    return change


def retarget(kind, name, other):
    def change(presets):
        for preset in presets[f"{kind}Presets"]:
            if preset["name"] == name:
                preset["configurePreset"] = other
    return change


def drop_step(name, step):
    def change(presets):
        for preset in presets["workflowPresets"]:
            if preset["name"] == name:
                preset["steps"] = [s for s in preset["steps"] if s["type"] != step]
    return change


# (what is wrong, the change, the build it names)
CASES = [
    ("no build preset", drop("build", "win32"), "win32"),
    ("no test preset", drop("test", "linux-armhf"), "linux-armhf"),
    ("no workflow preset", drop("workflow", "wasm32"), "wasm32"),
    ("a test preset for another build", retarget("test", "win64", "win32"), "win64"),
    ("a workflow without its test step", drop_step("linux-x64", "test"), "linux-x64"),
]


class Check(unittest.TestCase):
    def check(self, path):
        return subprocess.run([sys.executable, os.path.join(SCRIPTS, "presets.py"), "check", path],
                              capture_output=True, text=True, timeout=TIME_LIMIT,
                              env=dict(os.environ, LC_ALL="C"))

    def test_project_presets(self):
        result = self.check(PRESETS)
        self.assertEqual((result.returncode, result.stdout), (0, ""), result.stderr)

    def test_faults(self):
        with open(PRESETS, encoding="utf-8") as f:
            presets = json.load(f)
        for what, change, build in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                changed = copy.deepcopy(presets)
                change(changed)
                path = os.path.join(folder, "CMakePresets.json")
                with open(path, "w", encoding="utf-8") as f:
                    json.dump(changed, f)
                result = self.check(path)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertEqual([line.split(":")[0] for line in result.stdout.splitlines()],
                                 [build], result.stdout)


if __name__ == "__main__":
    unittest.main()
