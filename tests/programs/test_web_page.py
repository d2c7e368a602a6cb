"""The page's build of thread-test-posix (package/web/, cmake/Web.cmake) as a
user opens it: its folder served by its own serve.py, the page in Debian's
Chromium, headless, driven over the DevTools protocol (browser.py). Its
lines are the normal run's (expected.py), exact, before the key; it waits in
its read until a real key press, then ends with the normal status; served
without the two headers it fails with the reason; with its sandbox on as an
unprivileged user. No browser or server a case starts outlives it.

Configured by the test's environment (set by CTest):
  KO_MANIFEST  the build's manifest: its page folder ("page")
  KO_RUNS      how many runs in tabs of one browser must give the normal run
"""
import os
import pathlib
import select
import signal
import subprocess
import sys
import time
import unittest

import browser
import cases
import expected
import target

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE = target.MANIFEST["page"]
NORMAL = expected.normal_run("thread-test-posix")
# Every process a case starts carries it in its environment, so that
# scripts/leftovers.py finds what outlives the case.
MARK_NAME, MARK_VALUE = "KO_WEB_TEST", str(os.getpid())
# Bounds of the waits: to the read, and the key's wait (no end in WAITED s
# without a key, an end in ENDS s after it).
REACHES_READ = 20
WAITED, ENDS = 2.0, 1.0

BROWSER = browser.command()


def server(*words):
    """A server of the page's folder on a free port on 127.0.0.1 and its
    address, read from the first line it prints."""
    process = subprocess.Popen([sys.executable, "-u", *words], cwd=PAGE, stdin=subprocess.DEVNULL,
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


@unittest.skipUnless(BROWSER, "no chromium on PATH (KO_CHROMIUM names another)")
class Page(unittest.TestCase):
    def setUp(self):
        # Clean-ups run last first: this one after every other.
        self.addCleanup(self.nothing_left)
        os.environ[MARK_NAME] = MARK_VALUE
        self.addCleanup(os.environ.pop, MARK_NAME)
        # The user's command (README.txt): serve.py from the folder, on
        # 127.0.0.1 only, ended by Ctrl+C.
        self.server, self.address = self.serve("serve.py", "0")
        self.assertTrue(self.address.startswith("http://127.0.0.1:"), self.address)

    def serve(self, *words):
        process, address = server(*words)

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

    def nothing_left(self):
        """What the case started has ended."""
        done = subprocess.run([sys.executable, os.path.join(HERE, "..", "..", "scripts", "leftovers.py"),
                               f"{MARK_NAME}={MARK_VALUE}"], stdout=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout)

    def run_to_read(self, tab):
        """The page's state once its program waits in its read: the whole
        normal output shown, nothing ended."""
        state = tab.wait(lambda s: s["waiting"] or s["ended"], REACHES_READ, "the read")
        self.assertFalse(state["ended"], f"ended before the key: {state}")
        self.assertEqual(state["stdout"].encode(), NORMAL.output)
        return state

    def run_after_key(self, tab, timeout=REACHES_READ):
        tab.key("y")
        state = tab.wait(lambda s: s["ended"], timeout, "the end after the key")
        self.assertEqual((state["status"], state["stdout"].encode(), state["stderr"]),
                         (NORMAL.status, NORMAL.output, ""))
        return state

    def test_normal_run_in_many_tabs(self):
        runs = int(os.environ.get("KO_RUNS", "100"))
        slowest = 0.0
        with browser.Browser() as chromium:
            for run in range(runs):
                with self.subTest(run=run):
                    began = time.monotonic()
                    tab = chromium.open(self.address)
                    self.run_to_read(tab)
                    self.run_after_key(tab)
                    tab.close()
                    slowest = max(slowest, time.monotonic() - began)
        print(f"{runs} runs, the slowest {slowest:.2f} s from its tab's opening to its end")

    def test_waits_for_the_key_and_ends_after_it(self):
        with browser.Browser() as chromium:
            tab = chromium.open(self.address)
            self.run_to_read(tab)
            time.sleep(WAITED)
            state = tab.state()
            self.assertEqual((state["ended"], state["waiting"]), (False, True),
                             f"not waiting {WAITED} s after the read, with no key pressed")
            began = time.monotonic()
            self.run_after_key(tab, timeout=ENDS)
            print(f"ended {time.monotonic() - began:.3f} s after the key")

    def test_without_the_headers_fails_with_the_reason(self):
        # A plain server of the folder, as a user might try, and the page
        # opened as a file.
        _, address = self.serve("-m", "http.server", "--bind", "127.0.0.1", "0")
        with browser.Browser() as chromium:
            for url in address, pathlib.Path(PAGE, "index.html").as_uri():
                with self.subTest(url):
                    tab = chromium.open(url)
                    state = tab.wait(lambda s: s["error"] is not None or s["ended"], REACHES_READ,
                                     "the page's failure")
                    self.assertFalse(state["ended"], state)
                    self.assertIn("not cross-origin isolated", state["error"])
                    self.assertIn("SharedArrayBuffer", state["error"])
                    self.assertEqual(state["stdout"], "")

    def test_with_its_sandbox_as_an_unprivileged_user(self):
        as_user, note = browser.unprivileged_user()
        if as_user is None:
            self.skipTest(f"the browser runs as root, so without its sandbox: {note}")
        with browser.Browser(as_user) as chromium:
            tab = chromium.open(self.address)
            self.run_to_read(tab)
            # The page's renderer is confined by the sandbox's system-call filter.
            self.assertTrue(chromium.sandboxed_renderers(), "no renderer under a seccomp filter")
            self.run_after_key(tab)
        if note:
            print(note)


class Server(unittest.TestCase):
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
