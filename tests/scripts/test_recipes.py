"""The README's recipes, followed on a scratch copy of the tree (the files git
tracks, in a folder with a space, '&' and letters beyond ASCII).

- Deliverable: the README's ko_deliverable call goes into CMakeLists.txt
  after the others, its normal run into harness/expected.py. The linux-x64
  build then makes it, runs its normal-run and archive tests, and the
  archive's README.txt names every program it holds.
- Target: the README's presets go into CMakePresets.json. The presets'
  check passes, and the new build makes and tests its programs.
- Family: the README's table of what a new family adds names files that
  exist and hold the place it names. Every file that names the families is
  in it, and the family names agree where two files give them.

Each build step gets as many jobs as this process has cores.
"""
import json
import os
import re
import subprocess
import tarfile
import tempfile
import unittest

import harness
from harness import cases
from harness import bounded
from harness import c_locale
from harness import elf
from harness import pack

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(harness.__file__)))
RECIPES = os.path.join(SOURCE, "README.md")
SCRATCH_FOLDER = "tree ñ & co"
JOBS = str(len(os.sched_getaffinity(0)))
# Seconds a configure, a build or a test run may take here.
STEP_LIMIT = 600
# A shipped program's tests: its normal run, and its archive's tests
# (tests/CMakeLists.txt), each of which the build must have.
ARCHIVE_TESTS = ("normal", "archive", "readme", "system-calls", "model-below")
# The variables a test gets from CTest and its build, which the copy's own
# build and tests set again for themselves.
OUTER_VARIABLES = ("KO_", "CTEST_", "PYTHONPATH", "CMAKE_", "DASHBOARD_TEST_FROM_CTEST")


def section(title):
    """The README's section under the heading `title`, up to the next heading."""
    with open(RECIPES, encoding="utf-8") as f:
        text = f.read()
    found = re.search(rf"^#+ {re.escape(title)}\n(.*?)(?=^#|\Z)", text, re.M | re.S)
    if not found:
        raise AssertionError(f"{RECIPES} has no section {title!r}")
    return found.group(1)


def block(title, language):
    """The one code block of that language in the README's section."""
    blocks = re.findall(rf"^```{language}\n(.*?)^```$", section(title), re.M | re.S)
    if len(blocks) != 1:
        raise AssertionError(f"{title!r} has {len(blocks)} {language} blocks, not one")
    return blocks[0]


def scratch_copy(test):
    """A copy of the files git tracks in SOURCE, removed after the test."""
    folder = tempfile.mkdtemp(prefix="kothread-recipe-")
    test.addCleanup(subprocess.run, ["rm", "-rf", folder], check=True)
    tree = os.path.join(folder, SCRATCH_FOLDER)
    listed = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z"], capture_output=True, check=True,
                            env=c_locale.environment(), timeout=STEP_LIMIT)
    names = [name for name in listed.stdout.decode().split("\0") if name]
    os.mkdir(tree)
    packed = os.path.join(folder, "tree.tar")
    subprocess.run(["tar", "-C", SOURCE, "--null", "-T", "-", "-cf", packed], input="\0".join(names).encode(),
                   check=True, timeout=STEP_LIMIT)
    subprocess.run(["tar", "-C", tree, "-xf", packed], check=True, timeout=STEP_LIMIT)
    return tree


def step(tree, *words):
    """Runs words in the copy, ended with all it started within STEP_LIMIT;
    its output, or a failure that shows its end."""
    env = {k: v for k, v in c_locale.environment().items() if not k.startswith(OUTER_VARIABLES)}
    try:
        status, out = bounded.run(list(words), STEP_LIMIT, cwd=tree, env=env)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"{' '.join(words)} still ran after {STEP_LIMIT} s") from None
    text = out.decode("utf-8", "replace")
    if status != 0:
        raise AssertionError(f"{' '.join(words)} failed with status {status}:\n{text[-4000:]}")
    return text


def build_and_test(test, tree, preset, targets, tests):
    """Configures and builds the preset's targets in the copy, then runs the
    tests whose names match the patterns; each pattern must match one."""
    step(tree, "cmake", "--preset", preset)
    step(tree, "cmake", "--build", "--preset", preset, "-j", JOBS, "--target", *targets)
    regex = "^(" + "|".join(tests) + ")$"
    listed = re.findall(r"Test +#\d+: (\S+)", step(tree, "ctest", "--preset", preset, "-N", "-R", regex))
    for pattern in tests:
        test.assertTrue([name for name in listed if re.fullmatch(pattern, name)], f"no test {pattern} in {listed}")
    print(f"{preset}: {len(listed)} tests")
    step(tree, "ctest", "--preset", preset, "-R", regex, "-j", JOBS, "--no-tests=error")


def insert_after_last_call(text, function, call):
    """The CMake text with call added after the last call of function."""
    lines = text.splitlines(keepends=True)
    start = max(i for i, line in enumerate(lines) if line.startswith(f"{function}("))
    end = start + 1
    while end < len(lines) and lines[end].startswith(" "):
        end += 1
    return "".join(lines[:end] + [call] + lines[end:])


def edit(path, change):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    with open(path, "w", encoding="utf-8") as f:
        f.write(change(text))


class AddingADeliverable(unittest.TestCase):
    def test_a_second_linux_program_ships_with_its_tests(self):
        call = block("Adding a deliverable", "cmake")
        normal = block("Adding a deliverable", "python")
        name = re.match(r"ko_deliverable\(([\w-]+) ", call).group(1)
        tree = scratch_copy(self)
        edit(os.path.join(tree, "CMakeLists.txt"), lambda text: insert_after_last_call(text, "ko_deliverable", call))
        edit(os.path.join(tree, "harness", "expected.py"), lambda text: text + "\n" + normal)
        # The host build links dynamically: the static copy is the one that ships.
        build_and_test(self, tree, "linux-x64", ["dist"],
                       [re.escape(f"{name}.normal")] + [re.escape(f"{name}-static.{kind}") for kind in ARCHIVE_TESTS])
        manifest = os.path.join(tree, "build", "linux-x64", "deliverables.json")
        (dist, (stem, system, files)), = pack.read([manifest]).items()
        archive = pack.pack(dist, stem, system, files, into=os.path.dirname(tree))
        with tarfile.open(archive) as tar:
            readme = tar.extractfile(f"{stem}/README.txt").read().decode("utf-8")
        listed = re.findall(r"^([\w-]+)   +\S", readme, re.M)
        self.assertEqual(listed, ["thread-test-posix", name], readme)


class AddingATarget(unittest.TestCase):
    def test_the_readmes_presets_make_a_build_that_passes_its_tests(self):
        added = json.loads(block("Adding a target", "json"))
        name = added["configurePresets"][0]["name"]
        tree = scratch_copy(self)

        def with_added(text):
            presets = json.loads(text)
            for kind, entries in added.items():
                presets[kind].extend(entries)
            return json.dumps(presets, indent=2) + "\n"

        edit(os.path.join(tree, "CMakePresets.json"), with_added)
        step(tree, "python3", "-m", "harness.presets", "check")
        # What the README says follows: the test command and the release take
        # it, and the packages it needs are named.
        for role in ("all", "dist"):
            self.assertIn(name, step(tree, "python3", "-m", "harness.presets", role).split(), role)
        triplet = added["configurePresets"][0]["cacheVariables"]["KO_TRIPLET"]
        packages = step(tree, "python3", "-m", "harness.presets", "packages", name).split()
        self.assertEqual(sorted(packages), sorted([f"g++-{triplet}", "qemu-user"]), packages)
        build_and_test(self, tree, name, ["dist", "posix-contract-test"],
                       [r"expected\.deliverables", r"thread-test-posix\.normal", r"thread-test-posix\.hardening",
                        r"thread-test-posix-static\.hardening", r"posix-contract-test\..*"]
                       + [re.escape(f"thread-test-posix-static.{kind}") for kind in ARCHIVE_TESTS])


# A file names the families where it names at least this share of them.
FAMILY_SHARE = 0.5


def family_table():
    """The README's table of what a new family adds: (file, place) rows."""
    rows = re.findall(r"^\| `([^`]+)` \| `([^`]+)` \|", section("Adding a target"), re.M)
    if not rows:
        raise AssertionError("'Adding a target' has no table of files")
    return rows


def read(name):
    with open(os.path.join(SOURCE, name), encoding="utf-8") as f:
        return f.read()


def cmake_families():
    """The names users know of the families, by CMake's processor name."""
    listed = re.search(r"set\(KO_FAMILY_NAMES (.*?)\)\n", read("cmake/Target.cmake"), re.S).group(1)
    return set(re.findall(r'"[^"=]*=([^"]+)"', listed))


def elf_families():
    """The same names, by ELF machine, as the archive's tests read them."""
    return set(elf.FAMILIES.values())


class NewFamily(unittest.TestCase):
    def test_each_file_exists_and_holds_its_place(self):
        for name, place in family_table():
            with self.subTest(name):
                self.assertTrue(os.path.isfile(os.path.join(SOURCE, name)), f"{name} is no file of the tree")
                self.assertIn(place.rstrip("*"), read(name), f"{name} has no {place}")

    def test_every_file_that_names_the_families_is_in_the_table(self):
        families = cmake_families()
        listed = {name for name, _ in family_table()}
        tracked = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z"], capture_output=True, check=True,
                                 env=c_locale.environment(), timeout=STEP_LIMIT).stdout.decode().split("\0")
        naming = set()
        for name in filter(None, tracked):
            try:
                text = read(name)
            except (UnicodeDecodeError, IsADirectoryError):
                continue
            named = [f for f in families if re.search(rf"(?<![\w-]){re.escape(f)}(?![\w-])", text)]
            if len(named) >= FAMILY_SHARE * len(families):
                naming.add(name)
        self.assertIn("cmake/Target.cmake", naming)
        self.assertEqual(sorted(naming - listed - {"README.md"}), [])

    def test_the_family_names_agree(self):
        self.assertEqual(elf_families(), cmake_families())


if __name__ == "__main__":
    cases.main()
