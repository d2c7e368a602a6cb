"""The release under reprotest: it makes the release (scripts/release.sh)
from a clean copy of the sources once as it is, then again varying all that
this machine lets it vary, and diffoscope shows what differs between their
archives and SHA256SUMS. A probe build, varied the same way, first shows
that each variation is in force where the release is built. A variation
that cannot run here is named, with what trying it said.

A step of the test command (scripts/test.sh), after the builds; configured
by its environment:
  KO_SOURCE  the source tree whose sources are copied
"""
import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import cases

# Not sources: what builds and checkouts leave in a tree.
NOT_SOURCES = shutil.ignore_patterns(".git", "build", "dist", "__pycache__")
ARTIFACTS = "dist/*.zip dist/*.tar.gz dist/SHA256SUMS"
# Three releases from clean, each about a minute on one or two cores.
TIME_LIMIT = 900
PROBE_LIMIT = 120

# The other user and group a build runs as, which every Debian system has.
OTHER_USER = "nobody:nogroup"
# A language that readelf speaks (binutils has no German), made from
# Debian's locales since the machine may have none but C.
OTHER_LOCALE = "es_ES.UTF-8"

# What a build sees of each variation: a shell command whose output differs
# between the plain build and a varied one where the variation is in force.
# A file that the other user reads too.
READELF = f"readelf -h {shlex.quote(os.path.realpath('/bin/sh'))} | head -n 2"
SEEN = {
    "build_path": "pwd",
    "environment": 'echo "${REPROTEST_CAPTURE_ENVIRONMENT-}"',
    "exec_path": 'echo "$PATH"',
    "home": 'echo "$HOME"',
    "locales": READELF,
    "timezone": "date +%z",
    "umask": "umask",
    "time": "date +%F",
    # The probe's tree holds a dozen files, whose listed order then changes.
    "fileordering": "ls -f",
    "user_group": "id -un; id -gn",
    "num_cpus": "nproc",
    "kernel": "uname -r",
    # The plain build runs with ADDR_NO_RANDOMIZE, a bit of the personality.
    "aslr": "echo $((0x$(cat /proc/self/personality) & 0x40000))",
    "domain_host": "hostname",
}

# reprotest runs sudo with "-h localhost", which Debian 12's sudo refuses for
# a command; this sudo drops the host and runs the system's.
SUDO_SHIM = """#!/bin/sh
if [ "$1" = -h ] && [ "$2" = localhost ]; then shift 2; fi
exec /usr/bin/sudo "$@"
"""


def tried(*words):
    """Why the command cannot run here, or None where it ends well."""
    if shutil.which(words[0]) is None:
        return f"{words[0]} is not installed"
    done = subprocess.run(words, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          errors="replace", timeout=30)
    if done.returncode == 0:
        return None
    said = (done.stderr or done.stdout).strip().splitlines()
    return f"{shlex.join(words)}: {said[-1] if said else f'status {done.returncode}'}"


def fuse_mount(scratch):
    """Why disorderfs cannot mount a folder here, or None where it can."""
    below, above = os.path.join(scratch, "below"), os.path.join(scratch, "above")
    os.mkdir(below)
    os.mkdir(above)
    reason = tried("disorderfs", "-q", "--shuffle-dirents=yes", below, above)
    if reason is None:
        subprocess.run(["fusermount", "-u", above], stdin=subprocess.DEVNULL, check=True,
                       timeout=30)
    return reason


def unavailable(scratch):
    """{variation: why it cannot run here}, found by trying what it needs."""
    user, group = OTHER_USER.split(":")
    reasons = {
        "user_group": tried("sudo", "-n", "-u", user, "-g", group, "true"),
        "fileordering": fuse_mount(scratch),
        "time": tried("faketime", "+1days", "true"),
        "kernel": tried("setarch", "--uname-2.6", "true"),
        "aslr": tried("setarch", "-R", "true"),
        "num_cpus": None if len(os.sched_getaffinity(0)) > 1 else "this process has one CPU",
    }
    # Without sudo, reprotest gives the build its own host name as a user
    # namespace's root.
    if reasons["user_group"] is not None:
        reasons["domain_host"] = tried("unshare", "-r", "--uts", "true")
    return {name: reason for name, reason in reasons.items() if reason}


def experiments(available):
    """The varied builds: each a list of variations. disorderfs, run as the
    other user, cannot open /dev/fuse (root's alone in a container), so a
    build that varies the user keeps the file order."""
    if {"user_group", "fileordering"} <= set(available):
        return [[v for v in available if v != "user_group"],
                [v for v in available if v != "fileordering"]]
    return [list(available)]


def make_locale(folder):
    """LOCPATH for OTHER_LOCALE, made from Debian's locale sources."""
    os.mkdir(folder)
    name, _, charset = OTHER_LOCALE.partition(".")
    subprocess.run(["localedef", "-i", name, "-f", charset, os.path.join(folder, OTHER_LOCALE)],
                   check=True, stdin=subprocess.DEVNULL, timeout=120)
    return folder


def end_group(proc):
    """Ends the process and all it started in its group, and waits until none
    is left: a folder that one still uses cannot be unmounted."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            proc.poll()
            try:
                os.killpg(proc.pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.2)


def unmount_below(folder):
    """Unmounts what disorderfs left mounted in the folder, deepest first."""
    with open("/proc/self/mounts", encoding="utf-8") as mounts:
        # The kernel writes a space, tab or backslash in octal.
        points = [re.sub(r"\\([0-7]{3})", lambda m: chr(int(m[1], 8)), line.split()[1])
                  for line in mounts]
    for point in sorted((p for p in points if p.startswith(folder + os.sep)), reverse=True):
        subprocess.run(["fusermount", "-u", point], stdin=subprocess.DEVNULL, timeout=30)


class Reprotest:
    """reprotest, run with its temporary folders in `scratch`, varying the
    available variations; what each build made is kept in a store."""

    def __init__(self, scratch, available):
        self.scratch, self.available = scratch, available
        bin_dir = os.path.join(scratch, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "sudo"), "w", encoding="utf-8") as f:
            f.write(SUDO_SHIM)
        os.chmod(os.path.join(bin_dir, "sudo"), 0o755)
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"],
                        LOCPATH=LOCPATH)

    def item(self, variation):
        """How reprotest is told to vary it: some with their settings."""
        sudo = "user_group" in self.available
        return {"user_group": f"user_group.available+={OTHER_USER}",
                "locales": f"locales.locale={OTHER_LOCALE}",
                # The host name is set through sudo where the user is varied.
                "domain_host": "domain_host.use_sudo=1" if sudo else "+domain_host",
                }.get(variation, f"+{variation}")

    def run(self, source, command, artifacts, store, limit):
        """Runs reprotest; returns its status and output, with standard error."""
        tmp = os.path.join(self.scratch, "tmp")
        os.makedirs(tmp, exist_ok=True)
        first, *more = experiments(self.available)
        varied = ["--variations=-all," + ",".join(self.item(v) for v in first)]
        for build in more:
            varied.append("--extra-build=" + ",".join(
                [f"-{v}" for v in first if v not in build] +
                [self.item(v) for v in build if v not in first]))
        words = ["reprotest", "--verbosity=1", "--store-dir", store, *varied,
                 "-c", command, source, artifacts]
        proc = subprocess.Popen(words, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, env=dict(self.env, TMPDIR=tmp),
                                start_new_session=True, encoding="utf-8", errors="replace")
        try:
            out, _ = proc.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            end_group(proc)
            unmount_below(tmp)
            raise AssertionError(f"reprotest did not end in {limit} s: {shlex.join(words)}")
        finally:
            if proc.poll() is None:
                end_group(proc)
        return proc.returncode, out


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def stored_builds(store):
    """{build name: its folder of artifacts} in reprotest's store."""
    return {name: os.path.join(store, name, "source-root") for name in os.listdir(store)
            if os.path.isdir(os.path.join(store, name))}


def diffoscope_lines(store, out):
    """What diffoscope wrote for each varied build, else reprotest's end."""
    lines = []
    for name in sorted(os.listdir(store)):
        if name.endswith(".diffoscope.out"):
            lines += [f"== {name}"] + read(os.path.join(store, name)).splitlines()
    return "\n".join(lines[:400] or out.splitlines()[-60:])


def setUpModule():
    global SCRATCH, AVAILABLE, REASONS, LOCPATH
    # The other user reaches the builds through this folder.
    SCRATCH = tempfile.mkdtemp(prefix="kothread-reprotest-")
    os.chmod(SCRATCH, 0o755)
    unittest.addModuleCleanup(shutil.rmtree, SCRATCH, ignore_errors=True)
    LOCPATH = make_locale(os.path.join(SCRATCH, "locales"))
    REASONS = unavailable(SCRATCH)
    AVAILABLE = [name for name in SEEN if name not in REASONS]


class Variations(unittest.TestCase):
    def test_each_variation_is_in_force_in_a_probe_build(self):
        source = os.path.join(SCRATCH, "probe")
        os.mkdir(source)
        for i in range(12):
            open(os.path.join(source, f"file{i}"), "w").close()
        script = "mkdir -p out\n" + "".join(f"{{ {seen}; }} >out/{name} 2>&1\n"
                                              for name, seen in SEEN.items())
        store = os.path.join(SCRATCH, "probe-store")
        status, out = Reprotest(os.path.join(SCRATCH, "probe-run"), AVAILABLE).run(
            source, script, "out/*", store, PROBE_LIMIT)
        # 1: the builds differ, as they must.
        self.assertIn(status, (0, 1), out[-4000:])
        builds = stored_builds(store)
        control = builds.pop("control")
        for index, build in enumerate(experiments(AVAILABLE)):
            folder = builds[f"experiment-{index + 1}"]
            for name in build:
                with self.subTest(name, build=index + 1):
                    seen = [read(os.path.join(f, "out", name)) for f in (control, folder)]
                    self.assertNotEqual(seen[0], seen[1], f"{name} is not in force: {seen[0]!r}")
        for name, reason in sorted(REASONS.items()):
            with self.subTest(name):
                self.skipTest(f"cannot vary {name} here: {reason}")

    def test_the_release_is_the_same_whatever_varies(self):
        source = os.path.join(SCRATCH, "source")
        shutil.copytree(os.environ["KO_SOURCE"], source, ignore=NOT_SOURCES, symlinks=True)
        run = os.path.join(SCRATCH, "release-run")
        store = os.path.join(SCRATCH, "release-store")
        status, out = Reprotest(run, AVAILABLE).run(source, "bash scripts/release.sh", ARTIFACTS,
                                                    store, TIME_LIMIT)
        self.assertEqual(status, 0, f"reprotest ended with status {status}:\n"
                         + diffoscope_lines(store, out))
        # Both the same, and not because both are empty.
        dist = os.path.join(stored_builds(store)["control"], "dist")
        with open(os.path.join(dist, "SHA256SUMS"), encoding="utf-8") as f:
            listed = sorted(line.split("  ", 1)[1].rstrip("\n") for line in f)
        self.assertTrue(listed, "the release made no archive")
        self.assertEqual(sorted(os.listdir(dist)), sorted(listed + ["SHA256SUMS"]))


if __name__ == "__main__":
    cases.main()
