"""The page's build of thread-test-posix (package/web/, cmake/Web.cmake) as a
user opens it: its folder served by its own serve.py, the page in each of
Debian's three engines, Chromium, Firefox ESR and WebKitGTK (browser.py). Its
lines are the normal run's (expected.py), exact, before the key, both in its
state and in the text the page shows; it waits in its read until a real key
press, then ends with the normal status; a key pressed before the read is
kept for it; a run that ends with 2 shows 2; served without the two headers
it fails with the reason; with its sandbox on as an unprivileged user, and
seen to be off when it is. The server listens on 127.0.0.1 alone and serves
nothing outside its folder. No browser or server a case starts outlives it.
Each case keeps its engine's screenshot of the finished page in the build's
folder, and prints its path.

Configured by the test's environment (set by CTest):
  KO_MANIFEST  the build's manifest: its page folder ("page"), and how many
               runs in tabs of one browser must give the normal run
               (runs.repeated)
"""
import http.client
import os
import pathlib
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

from harness import browser
from harness import cases
from harness import expected
from harness import runner
from harness import target

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE = target.MANIFEST["page"]
NORMAL = expected.normal_run("thread-test-posix")
# Every process a case starts carries it in its environment, so that
# harness.leftovers finds what outlives the case.
MARK_NAME, MARK_VALUE = "KO_WEB_TEST", str(os.getpid())
# Bounds of the waits: to the read, and the key's wait (no end in WAITED s
# without a key, an end in ENDS s after it).
REACHES_READ = 20
WAITED, ENDS = 2.0, 1.0

# Beside the build's manifest, so that they stay with the test's output.
SHOWN_SHOTS = set()
SHOTS = os.path.join(os.path.dirname(os.path.abspath(target.PATH)), "screenshots")
# (a key, whether it ends the wait): Enter and every key that types one
# character, in one UTF-8 byte or more, as on a terminal; not a key that
# types none.
KEYS = [("a", True), ("\r", True), (" ", True), ("ü", True), ("é", True), ("€", True),
        ("Shift", False)]

# Fixtures appended to the program's module, in a copy of the page's folder.
# Each acts in the page's window only, not in the workers that load it too.
# The page's main thread makes the worker main runs in, then no more: the
# program's first pthread_create fails, as when a browser gives no worker.
NO_WORKERS = """
if (typeof window == "object") {
  var koWorkers = 0, koGetNewWorker = PThread.getNewWorker;
  PThread.getNewWorker = function () { return koWorkers++ ? undefined : koGetNewWorker(); };
}
"""
# Main starts on the first key, so the key is there before the program's read.
MAIN_AFTER_A_KEY = """
if (typeof window == "object") {
  var koMain = Module._emscripten_proxy_main;
  Module._emscripten_proxy_main = function () {
    document.addEventListener("keydown", function () { setTimeout(koMain, 0, 0, 0); }, {once: true});
    ko.held = true;
  };
}
"""
# The text a user sees: the program's lines and the status line.
SHOWN = "({output: document.getElementById('terminal').innerText," \
        " status: document.getElementById('state').innerText})"


def server(*words, folder=PAGE):
    """A server of a folder (the page's) on a free port on 127.0.0.1 and its
    address, read from the first line it prints."""
    process = subprocess.Popen([sys.executable, "-u", *words], cwd=folder, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    ready = select.select([process.stdout], [], [], REACHES_READ)[0]
    line = process.stdout.readline() if ready else "(nothing in time)\n"
    # serve.py's "Open http://...", http.server's "(http://...)".
    address = next((w.strip("()") for w in line.split() if w.strip("()").startswith("http://")), None)
    if not address:
        process.kill()
        process.wait(timeout=10)
        process.stdout.close()
        raise AssertionError(f"no address from {words}: {line}")
    return process, address


def listening(pid):
    """The (address, port) of each TCP socket the process listens on, read
    from its own descriptors and the kernel's tables."""
    sockets = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        link = os.readlink(f"/proc/{pid}/fd/{fd}")
        if link.startswith("socket:["):
            sockets.add(link[len("socket:["):-1])
    found = {}
    for table, family in ("tcp", socket.AF_INET), ("tcp6", socket.AF_INET6):
        try:
            descriptor = os.open(f"/proc/{pid}/net/{table}", os.O_RDONLY)
        except FileNotFoundError:  # no IPv6 here
            continue
        # The kernel's table is read in pieces and may change in between, so
        # a row can come twice: one large read, and each socket once.
        try:
            rows = [line.split() for line in os.read(descriptor, 1 << 22).decode("ascii").splitlines()][1:]
        finally:
            os.close(descriptor)
        for row in rows:
            (address, port), state, inode = row[1].split(":"), row[3], row[9]
            if state == "0A" and inode in sockets:  # 0A: listening
                # Words of 32 bits, each in the machine's own byte order.
                words = [int(address[i:i + 8], 16) for i in range(0, len(address), 8)]
                found[inode] = (socket.inet_ntop(family, struct.pack(f"={len(words)}I", *words)),
                                int(port, 16))
    return list(found.values())


class Serves:
    """Servers that end with the case: on Ctrl+C, as a user ends one."""

    def serve(self, *words, folder=PAGE):
        process, address = server(*words, folder=folder)

        def stop():
            process.send_signal(signal.SIGINT)
            try:
                status = process.wait(timeout=10)
            finally:
                process.kill()
                process.wait(timeout=10)
                process.stdout.close()
            if words[0] == "serve.py":
                self.assertEqual(status, 0, "serve.py did not end on Ctrl+C")
        self.addCleanup(stop)
        return process, address


class Page(Serves):
    """The page's cases in one engine (ENGINE, a name in browser.ENGINES)."""
    ENGINE = None

    def browser(self, **options):
        return browser.Browser(self.ENGINE, SHOTS, self._testMethodName, **options)

    def keep(self, tab):
        """The finished page's screenshot, kept as this case's: the path
        once, the picture of its last run."""
        path = tab.screenshot()
        if path not in SHOWN_SHOTS:
            SHOWN_SHOTS.add(path)
            print("screenshot:", path)

    def setUp(self):
        # Clean-ups run last first: this one after every other.
        self.addCleanup(self.nothing_left)
        os.environ[MARK_NAME] = MARK_VALUE
        self.addCleanup(os.environ.pop, MARK_NAME)
        # The user's command (README.txt): serve.py from the folder, on
        # 127.0.0.1 only, ended by Ctrl+C.
        self.server, self.address = self.serve("serve.py", "0")
        self.assertTrue(self.address.startswith("http://127.0.0.1:"), self.address)

    def serve_with(self, fixture):
        """The address of a copy of the page's folder, served by its serve.py,
        with the fixture appended to the program's module. The copy's folder
        has a space, an apostrophe and letters beyond ASCII in its name."""
        folder = os.path.join(tempfile.mkdtemp(prefix="ko-page-"), runner.AWKWARD_FOLDER)
        self.addCleanup(shutil.rmtree, os.path.dirname(folder))
        shutil.copytree(PAGE, folder)
        with open(os.path.join(folder, "thread-test-posix.js"), "a", encoding="utf-8") as module:
            module.write(fixture)
        return self.serve("serve.py", "0", folder=folder)[1]

    def nothing_left(self):
        """What the case started has ended."""
        done = subprocess.run([sys.executable, "-m", "harness.leftovers", f"{MARK_NAME}={MARK_VALUE}"], stdout=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout)

    def run_to_read(self, tab):
        """The page's state once its program waits in its read: the whole
        normal output shown, nothing ended."""
        state = tab.wait(lambda s: s["waiting"] or s["ended"], REACHES_READ, "the read")
        self.assertFalse(state["ended"], f"ended before the key: {state}")
        self.assertEqual(state["stdout"].encode(), NORMAL.output)
        shown = tab.evaluate(SHOWN)
        self.assertEqual(shown["output"].encode(), NORMAL.output, "the page's text")
        self.assertRegex(shown["status"], "^Waiting for a key", "the page's status line")
        return state

    def run_after_key(self, tab, timeout=REACHES_READ):
        tab.key("y")
        return self.run_to_end(tab, timeout)

    def run_to_end(self, tab, timeout=REACHES_READ):
        state = tab.wait(lambda s: s["ended"], timeout, "the end after the key")
        self.assertEqual((state["status"], state["stdout"].encode(), state["stderr"]),
                         (NORMAL.status, NORMAL.output, ""))
        self.assertEqual(tab.evaluate(SHOWN), {"output": NORMAL.output.decode(),
                                               "status": f"Ended with status {NORMAL.status}."})
        self.keep(tab)
        return state

    def test_normal_run_in_many_tabs(self):
        runs = target.RUNS["repeated"]
        slowest = 0.0
        with self.browser() as engine:
            for run in range(runs):
                with self.subTest(run=run):
                    began = time.monotonic()
                    tab = engine.open(self.address)
                    self.run_to_read(tab)
                    self.run_after_key(tab)
                    tab.close()
                    slowest = max(slowest, time.monotonic() - began)
        print(f"{runs} runs, the slowest {slowest:.2f} s from its tab's opening to its end")

    def test_waits_for_the_key_and_ends_after_it(self):
        with self.browser() as engine:
            tab = engine.open(self.address)
            self.run_to_read(tab)
            time.sleep(WAITED)
            state = tab.state()
            self.assertEqual((state["ended"], state["waiting"]), (False, True),
                             f"not waiting {WAITED} s after the read, with no key pressed")
            began = time.monotonic()
            self.run_after_key(tab, timeout=ENDS)
            print(f"ended {time.monotonic() - began:.3f} s after the key")

    def test_each_key_that_types_a_character_ends_the_wait(self):
        with self.browser() as engine:
            for key, ends in KEYS:
                with self.subTest(key=key):
                    tab = engine.open(self.address)
                    self.run_to_read(tab)
                    tab.key(key)
                    if ends:
                        self.run_to_end(tab, timeout=ENDS)
                    else:
                        time.sleep(WAITED)
                        state = tab.state()
                        self.assertEqual((state["ended"], state["waiting"]), (False, True),
                                         f"not waiting {WAITED} s after {key!r}, which types nothing")
                    tab.close()

    def test_a_key_before_the_read_is_kept_for_it(self):
        with self.browser() as engine:
            tab = engine.open(self.serve_with(MAIN_AFTER_A_KEY))
            tab.wait(lambda s: s.get("held"), REACHES_READ, "the page before main")
            tab.key("y")
            # The key is there before the read, so the read never waits.
            state = tab.wait(lambda s: s["waiting"] or s["ended"], REACHES_READ, "the end")
            self.assertFalse(state["waiting"], f"the read waits, the key pressed before it lost: {state}")
            self.run_to_end(tab)

    def test_a_run_that_ends_with_2_shows_2(self):
        with self.browser() as engine:
            tab = engine.open(self.serve_with(NO_WORKERS))
            state = tab.wait(lambda s: s["ended"], REACHES_READ, "the end")
            shown = tab.evaluate(SHOWN)
            self.keep(tab)
        failed = re.escape(expected.text(*expected.POSIX_BANNER).decode()) + r"Thread creation failed: -\d+\n"
        self.assertEqual(state["status"], 2)
        self.assertRegex(state["stdout"], "^" + failed + "$")
        self.assertEqual(shown["output"], state["stdout"], "the page's text")
        self.assertEqual(shown["status"], "Ended with status 2.")

    def test_without_the_headers_fails_with_the_reason(self):
        # A plain server of the folder, as a user might try, and the page
        # opened as a file.
        _, address = self.serve("-m", "http.server", "--bind", "127.0.0.1", "0")
        with self.browser() as engine:
            for url in address, pathlib.Path(PAGE, "index.html").as_uri():
                with self.subTest(url):
                    tab = engine.open(url)
                    state = tab.wait(lambda s: s["error"] is not None or s["ended"], REACHES_READ,
                                     "the page's failure")
                    self.assertFalse(state["ended"], state)
                    self.assertIn("not cross-origin isolated", state["error"])
                    self.assertIn("SharedArrayBuffer", state["error"])
                    self.assertEqual(state["stdout"], "")
                    self.keep(tab)

    def test_with_its_sandbox_as_an_unprivileged_user(self):
        as_user, note = browser.unprivileged_user()
        if as_user is None:
            self.skipTest(f"the browser runs as root, so without its sandbox: {note}")
        with self.browser(as_user=as_user) as engine:
            tab = engine.open(self.address)
            self.run_to_read(tab)
            renderers = engine.renderers()
            self.assertTrue(renderers, "no content process found")
            if self.ENGINE == "webkit" and not engine.sandboxed_renderers():
                self.skipTest(f"{engine.version} confines none of its web processes here: "
                              f"{unconfined(renderers)}")
            # The page's content process is confined by the sandbox's system-call filter.
            self.assertTrue(engine.sandboxed_renderers(), f"no content process under a seccomp filter: {renderers}")
            self.run_after_key(tab)
        if note:
            print(note)

    def test_without_its_sandbox_is_seen_without_it(self):
        with self.browser(sandbox=False) as engine:
            tab = engine.open(self.address)
            self.run_to_read(tab)
            renderers = engine.renderers()
            self.assertTrue(renderers, "no renderer found")
            self.assertEqual(engine.sandboxed_renderers(), [],
                             f"renderers of a browser without its sandbox seen under a filter: {renderers}")


def unconfined(renderers):
    """What the kernel says of each unconfined process: its filter mode and
    whether it shares this test's namespaces."""
    said = []
    for pid in renderers:
        try:
            with open(f"/proc/{pid}/status", encoding="ascii") as status:
                seccomp = next(line.split()[1] for line in status if line.startswith("Seccomp:"))
            shared = [ns for ns in ("user", "mnt", "pid", "net")
                      if os.readlink(f"/proc/{pid}/ns/{ns}") == os.readlink(f"/proc/self/ns/{ns}")]
        except (OSError, StopIteration):
            continue
        said.append(f"Seccomp {seccomp}, in the test's own {', '.join(shared) or 'no'} namespaces")
    # The same for each process: said once, with their count.
    return "; ".join(f"{said.count(text)} of them: {text}" for text in sorted(set(said)))


# One class of the page's cases for each engine, skipped where it is missing.
for name, engine in browser.ENGINES.items():
    missing = engine.missing()
    cls = type(f"{name.capitalize()}Page", (Page, unittest.TestCase), {"ENGINE": name})
    globals()[cls.__name__] = unittest.skipIf(missing, f"{name}: {missing}")(cls)
del cls


class Server(Serves, unittest.TestCase):
    def test_listens_on_127_0_0_1_alone(self):
        process, address = self.serve("serve.py", "0")
        port = urllib.parse.urlsplit(address).port
        self.assertEqual(listening(process.pid), [("127.0.0.1", port)])

    def test_serves_nothing_outside_its_folder(self):
        _, address = self.serve("serve.py", "0")
        url = urllib.parse.urlsplit(address)
        # Up from the folder to the root, then down to this file.
        up = len(pathlib.Path(PAGE).resolve().parts)
        outside = urllib.parse.quote(os.path.abspath(__file__).lstrip("/"))
        # http.client sends the target as given; a browser would resolve its dots.
        for target, status in [("/index.html", 200), ("/" + "../" * up + outside, 404),
                               ("/" + "%2e%2e/" * up + outside, 404)]:
            with self.subTest(target):
                connection = http.client.HTTPConnection(url.hostname, url.port, timeout=REACHES_READ)
                try:
                    connection.request("GET", target)
                    answer = connection.getresponse()
                    answer.read()
                finally:
                    connection.close()
                self.assertEqual(answer.status, status)

    def test_a_wrong_argument_gives_the_usage(self):
        # One past the highest port and far past it; a sign, a letter, a digit of
        # another script, two arguments.
        for words in (["65536"], ["70000"], ["-1"], ["x"], ["٣"], ["1", "2"]):
            with self.subTest(words):
                done = subprocess.run([sys.executable, "serve.py", *words], cwd=PAGE, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                      timeout=REACHES_READ)
                self.assertEqual((done.returncode, done.stdout), (1, ""))
                self.assertRegex(done.stderr, r"(?s)\AServes this folder.*\n\nUsage: python3 serve.py \[PORT\]")

    def test_its_port_is_8000_by_default(self):
        # Served, or refused because another holds the port: either names it.
        process = subprocess.Popen([sys.executable, "-u", "serve.py"], cwd=PAGE, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            ready = select.select([process.stdout], [], [], REACHES_READ)[0]
            line = process.stdout.readline() if ready else "(nothing in time)"
        finally:
            process.kill()
            process.wait(timeout=10)
            process.stdout.close()
        self.assertRegex(line, r"^(Open http://127\.0\.0\.1:8000/ |cannot serve on 127\.0\.0\.1:8000: )")


if __name__ == "__main__":
    cases.main()
