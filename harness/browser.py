"""Debian 12's three browser engines, for the tests of the page
(test_web_page.py): Chromium and Firefox ESR, headless, driven by
puppeteer-core (pagedriver.js, from tests/programs/node_modules), and
WebKitGTK's MiniBrowser through its WebKitWebDriver, driven by Selenium, on
a display of its own (Xvfb). Every wait is bounded; a browser ends with the
`with` block that started it.

KO_CHROMIUM, KO_FIREFOX and KO_WEBKIT_DRIVER name other browsers or drivers.
"""
import base64
import glob
import json
import os
import select
import shutil
import socket
import subprocess
import tempfile
import time

# The page's driver and its npm packages stand with the page's test.
HERE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "programs")
NODE_MODULES = os.path.join(HERE, "node_modules")
# A command's answer, a page's load, a driver's start.
ANSWERS = 20
# WebKitGTK's JavaScript engine leaves SharedArrayBuffer off unless told.
WEBKIT_ENV = {"JSC_useSharedArrayBuffer": "true"}
# The browser webkit2gtk-driver drives, in the machine's own library folder.
MINIBROWSER = next(iter(sorted(glob.glob("/usr/lib/*/webkit2gtk-4.1/MiniBrowser"))),
                   "/usr/lib/MULTIARCH/webkit2gtk-4.1/MiniBrowser")


class Engine:
    """One engine: its name, the program that runs it, and how its content
    processes are told from its other processes."""

    def __init__(self, name, variable, program, content):
        self.name, self.variable, self.program, self.content = name, variable, program, content

    def command(self):
        """The program's path, or None where there is none."""
        return shutil.which(os.environ.get(self.variable, self.program))

    def missing(self):
        """Why this engine cannot run here, or None."""
        if not self.command():
            return f"no {os.environ.get(self.variable, self.program)} on PATH ({self.variable} names another)"
        if self.name != "webkit" and not shutil.which("node"):
            return "no node on PATH to run puppeteer-core"
        if self.name != "webkit" and not os.path.isdir(os.path.join(NODE_MODULES, "puppeteer-core")):
            return f"no puppeteer-core in {NODE_MODULES} (the test command runs npm ci there)"
        if self.name == "webkit":
            if not shutil.which("Xvfb"):
                return "no Xvfb (xvfb) for its display"
            if not os.access(MINIBROWSER, os.X_OK):
                return f"no {MINIBROWSER} (webkit2gtk-driver)"
            try:
                import selenium  # noqa: F401
            except ImportError:
                return "no Selenium (python3-selenium) for this Python"
        return None


def _chromium(words):
    return b"--type=renderer" in words


def _firefox(words):
    # Its content processes: -contentproc, the page's kind last. Each
    # rewrites its arguments into one text.
    fields = words.replace(b"\0", b" ").split()
    return b"-contentproc" in fields and fields[-1:] == [b"tab"]


def _webkit(words):
    return os.path.basename(words.split(b"\0")[0]) == b"WebKitWebProcess"


ENGINES = {engine.name: engine for engine in (
    Engine("chromium", "KO_CHROMIUM", "chromium", _chromium),
    Engine("firefox", "KO_FIREFOX", "firefox-esr", _firefox),
    Engine("webkit", "KO_WEBKIT_DRIVER", "WebKitWebDriver", _webkit))}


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


def _kill_group(pid):
    try:
        os.killpg(pid, 9)
    except (ProcessLookupError, PermissionError):
        pass


class Browser:
    """One browser of an engine with a new empty profile, the screenshots of
    its case (`case`) kept in `shots`. As root Chromium has no sandbox (it refuses to start
    one), unless `as_user` runs it as another user. With `sandbox` false no
    engine has one."""

    def __init__(self, engine, shots, case, as_user=(), sandbox=True):
        self.engine = ENGINES[engine]
        self.shots, self.case = shots, case
        self.as_user = list(as_user)
        self.sandbox = sandbox
        self.version = None
        self.session = None
        self.processes = []

    def __enter__(self):
        self.home = tempfile.mkdtemp(prefix=f"ko-{self.engine.name}-")
        if self.as_user:
            os.chmod(self.home, 0o777)
        self.log = tempfile.TemporaryFile()
        try:
            if self.engine.name == "webkit":
                self._start_webkit()
            else:
                self._start_puppeteer()
        except BaseException:
            self.__exit__()
            raise
        return self

    def _start(self, words, env, **kwargs):
        process = subprocess.Popen([*self.as_user, *words], env=dict(os.environ, HOME=self.home, **env),
                                   stderr=self.log, start_new_session=True, **kwargs)
        self.processes.append(process)
        return process

    def _start_puppeteer(self):
        kind = "chrome" if self.engine.name == "chromium" else "firefox"
        self.driver = self._start(
            ["node", os.path.join(HERE, "pagedriver.js"), kind, self.engine.command(),
             "1" if self.sandbox else "0"], {"TMPDIR": self.home},
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        launched = self._ask("launch")
        self.version = launched["version"]
        # The browser runs in a session of its own.
        self.session = launched["pid"]

    def _start_webkit(self):
        from selenium import webdriver
        from selenium.webdriver.remote.remote_connection import RemoteConnection

        class Connection(RemoteConnection):
            def _get_connection_manager(self):
                manager = super()._get_connection_manager()
                # A command that times out fails at once, not after retries.
                manager.connection_pool_kw["retries"] = False
                return manager
        Connection.set_timeout(ANSWERS)
        display = self._display()
        with socket.socket() as free:
            free.bind(("127.0.0.1", 0))
            port = free.getsockname()[1]
        env = dict(WEBKIT_ENV, DISPLAY=display)
        if not self.sandbox:
            env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
        driver = self._start([self.engine.command(), f"--port={port}"], env, stdout=self.log)
        self.session = driver.pid
        deadline = time.monotonic() + ANSWERS
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if driver.poll() is not None:
                    self.ended()
                if time.monotonic() > deadline:
                    self.fail(f"{self.engine.program} took no connection in {ANSWERS} s")
                time.sleep(0.05)
        options = webdriver.WebKitGTKOptions()
        options.binary_location = MINIBROWSER
        options.add_argument("--automation")
        # The driver is on this machine, never behind its proxy.
        self.webdriver = webdriver.Remote(
            command_executor=Connection(f"http://127.0.0.1:{port}", keep_alive=True, ignore_proxy=True),
            options=options)
        self.version = f"{self.webdriver.capabilities['browserName']}/" \
                       f"{self.webdriver.capabilities['browserVersion']}"
        self.first_window = self.webdriver.current_window_handle

    def _display(self):
        """A display of Xvfb's own choosing, for this browser alone."""
        read, write = os.pipe()
        try:
            self._start(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-screen", "0", "1280x800x24"],
                        {}, pass_fds=(write,), stdout=self.log, stdin=subprocess.DEVNULL)
            os.close(write)
            write = None
            number = b""
            deadline = time.monotonic() + ANSWERS
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([read], [], [], left)[0]:
                    self.fail(f"Xvfb gave no display in {ANSWERS} s")
                chunk = os.read(read, 64)
                if not chunk:
                    self.ended()
                number += chunk
            return ":" + number.decode().strip()
        finally:
            os.close(read)
            if write is not None:
                os.close(write)

    def __exit__(self, *exc):
        try:
            # After a failure the driver may not answer, and Selenium retries
            # a command that times out: its processes are killed below.
            if self.engine.name == "webkit" and getattr(self, "webdriver", None) and not (exc and exc[0]):
                try:
                    self.webdriver.quit()
                except Exception:  # noqa: BLE001 - the processes end below all the same
                    pass
            if getattr(self, "driver", None):
                self.driver.stdin.close()
                try:
                    self.driver.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pass
                self.driver.stdout.close()
        finally:
            # Each one's helpers are in its session: none outlives it.
            for pid in [self.session] + [p.pid for p in self.processes]:
                if pid:
                    _kill_group(pid)
            for process in self.processes:
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pass
            self.log.close()
            shutil.rmtree(self.home, ignore_errors=True)

    def _ask(self, op, **args):
        """One command to pagedriver.js and its result."""
        try:
            self.driver.stdin.write(json.dumps({"op": op, **args}).encode() + b"\n")
            self.driver.stdin.flush()
        except BrokenPipeError:
            self.ended()
        if not select.select([self.driver.stdout], [], [], ANSWERS + 5)[0]:
            self.fail(f"{op}: no answer from the browser in time")
        line = self.driver.stdout.readline()
        if not line:
            self.ended()
        answer = json.loads(line)
        if "error" in answer:
            self.fail(answer["error"])
        return answer["result"]

    def renderers(self):
        """{pid: whether it runs under a seccomp filter} of the browser's
        content processes (its session's); its sandbox puts them under one."""
        found = {}
        for name in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{name}/stat", encoding="ascii", errors="replace") as stat:
                    session = int(stat.read().rpartition(")")[2].split()[3])
                with open(f"/proc/{name}/cmdline", "rb") as cmdline:
                    words = cmdline.read()
                with open(f"/proc/{name}/status", encoding="ascii", errors="replace") as status:
                    filtered = "Seccomp:\t2" in status.read()
            except (OSError, IndexError, ValueError):
                continue
            if session == self.session and self.engine.content(words):
                found[int(name)] = filtered
        return found

    def sandboxed_renderers(self):
        """The browser's content processes that run under a seccomp filter."""
        return [pid for pid, filtered in self.renderers().items() if filtered]

    def ended(self):
        self.log.seek(0)
        self.fail("the browser ended: " + self.log.read().decode(errors="replace")[-2000:])

    def fail(self, reason):
        console = "(nothing)"
        if getattr(self, "driver", None) and self.driver.poll() is None and not reason.startswith("console"):
            try:
                console = "\n".join(self._ask("console")) or console
            except Failed:
                pass
        elif self.engine.name == "webkit":
            console = "(its driver does not give it)"
        raise Failed(f"{self.engine.name} {self.version}: {reason}\nthe page's console:\n{console}")

    def open(self, url):
        """A new tab at url, loaded."""
        if self.engine.name == "webkit":
            # Its browser draws no tab but the shown one, so a screenshot of
            # another never comes: each page is loaded in its one window.
            self.webdriver.get(url)
            return WebKitTab(self, self.first_window)
        return Tab(self, self._ask("open", url=url))


class Tab:
    def __init__(self, browser, tab):
        self.browser, self.tab = browser, tab

    def evaluate(self, expression):
        return self.browser._ask("evaluate", tab=self.tab, expression=expression)

    def state(self):
        """The page's window.ko, or None before the page has it."""
        return self.evaluate("window.ko ? JSON.parse(JSON.stringify(window.ko)) : null")

    def wait(self, done, timeout, what):
        """The page's state once done(state) holds; a failure, with the
        page's screenshot, when the page fails or at the time-out."""
        deadline = time.monotonic() + timeout
        while True:
            state = self.state()
            if state and done(state):
                return state
            if state and state["error"] is not None:
                self.browser.fail(f"the page failed: {state['error']} (seen in {self.screenshot(failed=True)})")
            if time.monotonic() > deadline:
                self.browser.fail(f"{what} not in {timeout} s; the page's state: {state}"
                                  f" (seen in {self.screenshot(failed=True)})")
            time.sleep(0.02)

    def screenshot(self, failed=False):
        """Keeps the page as it looks now, as the case's end or its failure;
        its file's path."""
        os.makedirs(self.browser.shots, exist_ok=True)
        name = f"{self.browser.engine.name}.{self.browser.case}{'.failed' if failed else ''}.png"
        path = os.path.join(self.browser.shots, name)
        self._screenshot(path)
        return path

    def _screenshot(self, path):
        # The browser may run as another user, who cannot write here.
        with open(path, "wb") as shot:
            shot.write(base64.b64decode(self.browser._ask("screenshot", tab=self.tab)))

    def key(self, char):
        """One real key press, as a keyboard gives it: down, up."""
        self.browser._ask("key", tab=self.tab, key=char)

    def close(self):
        self.browser._ask("close", tab=self.tab)


class WebKitTab(Tab):
    """The page in WebKitGTK's browser's one window."""

    def _driver(self):
        self.browser.webdriver.switch_to.window(self.tab)
        return self.browser.webdriver

    def evaluate(self, expression):
        from selenium.common.exceptions import WebDriverException
        try:
            return self._driver().execute_script("return " + expression)
        except WebDriverException as error:
            self.browser.fail(f"{expression}: {error.msg}")

    def _screenshot(self, path):
        self._driver().save_screenshot(path)

    def key(self, char):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        key = {"\r": Keys.ENTER, "Shift": Keys.SHIFT}.get(char, char)
        ActionChains(self._driver()).key_down(key).key_up(key).perform()

    def close(self):
        self._driver().get("about:blank")
