"""Debian's Chromium, headless, driven over the DevTools protocol on a pipe
(--remote-debugging-pipe: it reads NUL-ended JSON messages on descriptor 3
and writes them on 4), for the tests of the page (test_web_page.py). Every
wait is bounded; a browser ends with the `with` block that started it.

KO_CHROMIUM names the browser (by default chromium on PATH).
"""
import fcntl
import json
import os
import select
import shutil
import subprocess
import tempfile
import time

FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--remote-debugging-pipe"]


def command():
    """The browser's path, or None where there is none."""
    return shutil.which(os.environ.get("KO_CHROMIUM", "chromium"))


def unprivileged_user():
    """The words that run the browser as an unprivileged user, with its
    sandbox, and a note; None and the reason where it cannot be done here.
    Not root, the browser runs as this user already: no words."""
    if os.geteuid() != 0:
        return [], "not root: the browser runs as this user"
    setpriv = shutil.which("setpriv")
    if not setpriv:
        return None, "no setpriv (util-linux) to run the browser as nobody"
    return [setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"], None


class Failed(AssertionError):
    """The page or the browser failed: the reason, with the page's console."""


class Browser:
    """One browser with a new empty profile. As root it has no sandbox
    (Chromium refuses to start one), unless `as_user` runs it as another
    user, which keeps it. With `sandbox` false it has none as any user."""

    def __init__(self, as_user=(), sandbox=True):
        self.as_user = as_user
        self.sandbox = sandbox
        self.console = []
        self.next_id = 0
        self.buffer = b""

    def __enter__(self):
        self.profile = tempfile.mkdtemp(prefix="ko-chromium-")
        flags = list(FLAGS)
        if self.as_user:
            os.chmod(self.profile, 0o777)
        if not self.sandbox or not self.as_user and os.geteuid() == 0:
            flags.append("--no-sandbox")
        to_browser, self.out = os.pipe()
        self.inp, from_browser = os.pipe()

        def descriptors():
            # Above 4 first, so that neither end is overwritten by the other.
            high = [fcntl.fcntl(fd, fcntl.F_DUPFD, 10) for fd in (to_browser, from_browser)]
            os.dup2(high[0], 3)
            os.dup2(high[1], 4)

        env = dict(os.environ, HOME=self.profile)
        # A file, not a pipe: nothing reads it until the browser fails.
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [*self.as_user, command(), *flags, f"--user-data-dir={self.profile}",
             "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log,
            preexec_fn=descriptors, pass_fds=(3, 4), env=env, start_new_session=True)
        os.close(to_browser)
        os.close(from_browser)
        return self

    def __exit__(self, *exc):
        try:
            if self.process.poll() is None:
                try:
                    self.call("Browser.close", timeout=10)
                except Failed:
                    pass
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, 9)
                self.process.wait(timeout=10)
        finally:
            # Its helpers are in its session: none outlives it.
            try:
                os.killpg(self.process.pid, 9)
            except ProcessLookupError:
                pass
            for fd in (self.out, self.inp):
                os.close(fd)
            self.log.close()
            shutil.rmtree(self.profile, ignore_errors=True)

    def renderers(self):
        """{pid: whether it runs under a seccomp filter} of the browser's
        renderer processes (its session's); its sandbox puts them under one."""
        found = {}
        for name in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{name}/stat", encoding="ascii", errors="replace") as stat:
                    session = int(stat.read().rpartition(")")[2].split()[3])
                with open(f"/proc/{name}/cmdline", "rb") as cmdline:
                    # It rewrites its arguments into one text.
                    renderer = b"--type=renderer" in cmdline.read()
                with open(f"/proc/{name}/status", encoding="ascii", errors="replace") as status:
                    filtered = "Seccomp:\t2" in status.read()
            except (OSError, IndexError, ValueError):
                continue
            if session == self.process.pid and renderer:
                found[int(name)] = filtered
        return found

    def sandboxed_renderers(self):
        """The browser's renderer processes that run under a seccomp filter."""
        return [pid for pid, filtered in self.renderers().items() if filtered]

    def ended(self):
        self.log.seek(0)
        self.fail("the browser ended: " + self.log.read().decode(errors="replace")[-2000:])

    def fail(self, reason):
        console = "\n".join(self.console) or "(nothing)"
        raise Failed(f"{reason}\nthe page's console:\n{console}")

    def _read(self, deadline):
        """The next message from the browser, or a failure at the deadline."""
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.inp], [], [], left)[0]:
                self.fail("no answer from the browser in time")
            chunk = os.read(self.inp, 1 << 16)
            if not chunk:
                self.ended()
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        message = json.loads(message)
        if message.get("method") == "Runtime.consoleAPICalled":
            params = message["params"]
            self.console.append(" ".join(str(a.get("value", a.get("description", "")))
                                         for a in params["args"]))
        elif message.get("method") == "Page.javascriptDialogOpening":
            # Unanswered, it blocks the page's main thread, and every answer.
            params = message["params"]
            self.fail(f"the page opened a {params['type']} dialog: {params['message']!r}")
        elif message.get("method") == "Runtime.exceptionThrown":
            details = message["params"]["exceptionDetails"]
            self.console.append("exception: " + details.get("exception", {}).get(
                "description", details.get("text", "")))
        return message

    def call(self, method, params=None, session=None, timeout=20):
        """Sends one command and returns its result."""
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        try:
            os.write(self.out, json.dumps(message).encode() + b"\0")
        except BrokenPipeError:
            self.ended()
        deadline = time.monotonic() + timeout
        while True:
            answer = self._read(deadline)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    self.fail(f"{method}: {answer['error']}")
                return answer["result"]

    def open(self, url):
        """A new tab at url; returns its session."""
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.call("Runtime.enable", session=session)
        self.call("Page.enable", session=session)
        self.call("Page.navigate", {"url": url}, session=session)
        return Tab(self, target, session)


class Tab:
    def __init__(self, browser, target, session):
        self.browser, self.target, self.session = browser, target, session

    def evaluate(self, expression):
        result = self.browser.call("Runtime.evaluate", {"expression": expression, "returnByValue": True},
                                   session=self.session)
        if "exceptionDetails" in result:
            self.browser.fail(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def state(self):
        """The page's window.ko, or None before the page has it."""
        return self.evaluate("window.ko ? JSON.parse(JSON.stringify(window.ko)) : null")

    def wait(self, done, timeout, what):
        """The page's state once done(state) holds; a failure when the page
        fails or at the time-out."""
        deadline = time.monotonic() + timeout
        while True:
            state = self.state()
            if state and done(state):
                return state
            if state and state["error"] is not None:
                self.browser.fail(f"the page failed: {state['error']}")
            if time.monotonic() > deadline:
                self.browser.fail(f"{what} not in {timeout} s; the page's state: {state}")
            time.sleep(0.02)

    def key(self, char):
        """One real key press, as a keyboard gives it: down (with its text,
        where the key types one character), up."""
        types = len(char) == 1 or char == "\r"
        for kind in ("keyDown", "keyUp"):
            params = {"type": kind, "key": char, "text": char if kind == "keyDown" and types else ""}
            if char == "\r":
                params.update(key="Enter", code="Enter", windowsVirtualKeyCode=13)
            self.browser.call("Input.dispatchKeyEvent", params, session=self.session)

    def close(self):
        self.browser.call("Target.closeTarget", {"targetId": self.target})
