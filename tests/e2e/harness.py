"""Whole-program test harness: a private desktop (Xvfb, openbox, a private D-Bus session) with throwaway
XDG folders, WebKitWebDriver, and a small W3C WebDriver client. Python standard library only.

    with Desktop(artifacts) as desktop:
        with desktop.session(program) as s:
            s.execute("return location.href")
"""

import base64
import contextlib
import ctypes
import fcntl
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import traceback
import urllib.error
import urllib.parse
import urllib.request


class TestFailure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise TestFailure(message)


def check_equal(actual, expected, what):
    if actual != expected:
        raise TestFailure(f"{what}: expected {expected!r}, got {actual!r}")


def wait_for(predicate, timeout, what, interval=0.1):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = predicate()
        if last:
            return last
        time.sleep(interval)
    raise TestFailure(f"timed out after {timeout}s waiting for {what} (last: {last!r})")


def stop_process(proc, grace=5):
    """Ends a process we started: asked first, killed when it has not ended after `grace` seconds."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


WEB_SCHEMES = ("x-scheme-handler/https", "x-scheme-handler/http")


def system_web_handlers(folder="/usr/share/applications"):
    """The machine's .desktop files that handle web addresses, by type: {type: [file names]}."""
    handlers = {}
    with contextlib.suppress(OSError):
        for name in sorted(os.listdir(folder)):
            if not name.endswith(".desktop"):
                continue
            with contextlib.suppress(OSError, UnicodeDecodeError):
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    types = re.findall(r"^MimeType=(.*)$", f.read(), re.M)
                for kind in WEB_SCHEMES:
                    if any(kind in t.split(";") for t in types):
                        handlers.setdefault(kind, []).append(name)
    return handlers


def write_mimeapps(path, defaults, removed):
    """A user's mimeapps.list: default handlers {type: file name}, removed associations {type: [file names]}."""
    with open(path, "w") as f:
        f.write("[Default Applications]\n" + "".join(f"{k}={v}\n" for k, v in defaults.items()))
        f.write("[Removed Associations]\n" + "".join(f"{k}={';'.join(v)};\n" for k, v in removed.items()))


class Desktop:
    """Xvfb + openbox + a private session bus, with every XDG folder in a temporary directory."""

    def __init__(self, artifacts, width=1920, height=1080):
        self.artifacts = artifacts
        self.width, self.height = width, height
        self.root = tempfile.mkdtemp(prefix="tessaro-e2e-")
        self.processes = []  # (name, Popen), stopped in reverse order
        self.program_log_path = None  # the log of the program started last
        self.env = None
        self.display = None
        self._window_manager_said = ""  # what xprop said of the window manager last

    # -- set-up ---------------------------------------------------------------------------------------

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _start(self):
        os.makedirs(self.artifacts, exist_ok=True)
        folders = {}
        for name in ("home", "data", "cache", "config", "runtime"):
            path = os.path.join(self.root, name)
            os.makedirs(path, mode=0o700)
            folders[name] = path
        self.folders = folders

        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "HOME": folders["home"],
            "XDG_DATA_HOME": folders["data"],
            "XDG_CACHE_HOME": folders["cache"],
            "XDG_CONFIG_HOME": folders["config"],
            "XDG_RUNTIME_DIR": folders["runtime"],
            # Everything of ours from DEBUG: the tests read the program's own records.
            "TESSARO_LOG": "tessaro=debug,framework=debug,warn",
            "NO_COLOR": "1",
        }
        # None of the machine's browsers is this desktop's handler of web addresses: the tests register the one
        # they want (the scripted browser) or none.
        self.removed_web_handlers = system_web_handlers()
        write_mimeapps(os.path.join(folders["config"], "mimeapps.list"), {}, self.removed_web_handlers)
        bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                             env=env, capture_output=True, text=True, check=True)
        address, pid = bus.stdout.split("\n")[:2]
        env["DBUS_SESSION_BUS_ADDRESS"] = address.strip()
        self.bus_pid = int(pid)
        self.env = env

        # Once in a long while (seen once in CI) the window manager never announced itself; what the display
        # and the window manager were doing is reported, and the pair is started once more.
        for attempt in (1, 2):
            xvfb, openbox = self._start_display(suffix="" if attempt == 1 else "-2")
            try:
                wait_for(self._window_manager_ready, 30, "the window manager")
                return
            except TestFailure as e:
                report = self._display_report(xvfb, openbox)
                if attempt == 2:
                    raise TestFailure(f"{e}; {report}") from None
                print(f"# {e}; {report}; starting the display again", flush=True)
                for proc in (openbox, xvfb):
                    stop_process(proc)
                    self.processes = [(n, p) for n, p in self.processes if p is not proc]

    def _start_display(self, suffix):
        """Xvfb on a display it picks itself (its number comes back through a pipe), and openbox on it."""
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{self.width}x{self.height}x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=self._log("xvfb" + suffix))
        os.close(write_fd)
        self.processes.append(("Xvfb", xvfb))
        with os.fdopen(read_fd) as pipe:
            number = pipe.readline().strip()
        check(number.isdigit(), "Xvfb did not report a display")
        self.display = f":{number}"
        self.env["DISPLAY"] = self.display
        openbox = subprocess.Popen(["openbox"], env=self.env, stdout=subprocess.DEVNULL,
                                   stderr=self._log("openbox" + suffix))
        self.processes.append(("openbox", openbox))
        return xvfb, openbox

    def _display_report(self, xvfb, openbox):
        def state(proc):
            code = proc.poll()
            return "running" if code is None else f"ended with {code}"
        said = self._window_manager_said.replace("\n", " ")[:200]
        return f"display {self.display}: Xvfb {state(xvfb)}, openbox {state(openbox)}, xprop said {said!r}"

    def _log(self, name):
        return open(os.path.join(self.artifacts, f"{name}.log"), "wb")

    def _window_manager_ready(self):
        out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
                             capture_output=True, text=True)
        self._window_manager_said = (out.stdout + out.stderr).strip()
        return "window id" in out.stdout

    def close(self):
        for name, proc in reversed(self.processes):
            stop_process(proc)
        self.processes.clear()
        if getattr(self, "bus_pid", None):
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.bus_pid, signal.SIGTERM)
            self.bus_pid = None
        shutil.rmtree(self.root, ignore_errors=True)

    # -- helpers ----------------------------------------------------------------------------------------

    def run(self, *args, check_rc=True):
        out = subprocess.run(list(args), env=self.env, capture_output=True, text=True)
        if check_rc and out.returncode != 0:
            raise TestFailure(f"{' '.join(args)} failed: {out.stderr.strip()}")
        return out.stdout

    def find_window(self, wm_class="tessaro-desktop", timeout=10):
        """The X id of the program's mapped toplevel (by WM_CLASS)."""
        def search():
            out = self.run("xdotool", "search", "--onlyvisible", "--class", wm_class, check_rc=False)
            ids = [line for line in out.split() if line.isdigit()]
            return ids[-1] if ids else None
        return wait_for(search, timeout, f"a window of class {wm_class}")

    def press(self, title, *keys, pause=0.4):
        """Finds a dialog by its title, focuses it and presses keys; "type:text" types text (through XTEST)."""
        window = wait_for(lambda: (self.run("xdotool", "search", "--onlyvisible", "--name", title, check_rc=False)
                                   .split() or [None])[-1], 15, f"the dialog {title!r}")
        self.run("xdotool", "windowactivate", "--sync", window, check_rc=False)
        time.sleep(pause)
        for key in keys:
            if key.startswith("type:"):
                self.run("xdotool", "type", "--delay", "15", key[5:])
            else:
                self.run("xdotool", "key", key)
            time.sleep(pause)
        return window

    def stop_programs(self, wm_class, timeout=15):
        """SIGTERM to the process of every window of this class, then waits for the windows to go."""
        def windows():
            return self.run("xdotool", "search", "--class", wm_class, check_rc=False).split()
        deadline = time.monotonic() + 3
        while windows() and time.monotonic() < deadline:
            time.sleep(0.1)
        for window in windows():
            pid = self.run("xprop", "-id", window, "_NET_WM_PID", check_rc=False).split("=")[-1].strip()
            if pid.isdigit():
                with contextlib.suppress(ProcessLookupError):
                    os.kill(int(pid), signal.SIGTERM)
        wait_for(lambda: not windows(), timeout, f"the windows of {wm_class} to go")

    def geometry(self, window):
        """Inner size and absolute position of a window, plus its frame extents."""
        info = self.run("xwininfo", "-id", str(window))
        values = {}
        for line in info.splitlines():
            key, _, value = line.strip().partition(":")
            values[key] = value.strip()
        extents = self.run("xprop", "-id", str(window), "_NET_FRAME_EXTENTS")
        frame = [0, 0, 0, 0]
        if "=" in extents:
            frame = [int(v) for v in extents.split("=", 1)[1].split(",")]
        return {
            "width": int(values["Width"]), "height": int(values["Height"]),
            "x": int(values["Absolute upper-left X"]), "y": int(values["Absolute upper-left Y"]),
            "frame": dict(zip(("left", "right", "top", "bottom"), frame)),
        }

    def screenshot(self, name):
        """A picture of the whole screen, for a person to look at."""
        path = os.path.join(self.artifacts, f"{name}.png")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size",
                        f"{self.width}x{self.height}", "-i", self.display, "-frames:v", "1", path],
                       env=self.env, check=False)
        return path

    @contextlib.contextmanager
    def session(self, program, args=("--automation",), log_name="program"):
        """WebKitWebDriver started for one session of the program, which the driver starts and ends."""
        # The driver starts the program, which writes to the driver's log.
        self.program_log_path = os.path.join(self.artifacts, f"{log_name}.log")
        with self._driver([], log_name) as (client, log):
            client.start(program, list(args))
            try:
                yield client
            finally:
                client.end()

    def launch(self, program, inspector_port, args=("--automation",), log_name="program"):
        """Starts the program ourselves, open to a driver on `inspector_port` (see attach)."""
        env = dict(self.env, WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{inspector_port}")
        log = self._log(log_name)
        self.program_log_path = os.path.join(self.artifacts, f"{log_name}.log")
        proc = subprocess.Popen([os.path.abspath(program), *args], env=env, stdout=log, stderr=log)
        self.processes.append((log_name, proc))
        return proc

    @contextlib.contextmanager
    def attach(self, inspector_port, log_name="driver"):
        """A session with a program started by launch(); the driver does not own the program."""
        with self._driver([f"--target=127.0.0.1:{inspector_port}"], log_name) as (client, log):
            wait_for(lambda: client.try_attach(), 20, "a session with the launched program")
            try:
                yield client
            finally:
                client.end()

    @contextlib.contextmanager
    def _driver(self, extra_args, log_name):
        port = free_port()
        log = self._log(log_name)
        driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}", *extra_args], env=self.env,
                                  stdout=log, stderr=log)
        try:
            client = WebDriver(f"http://127.0.0.1:{port}", os.path.join(self.artifacts, f"{log_name}.log"))
            wait_for(client.ready, 10, "WebKitWebDriver")
            yield client, log
        finally:
            stop_process(driver)
            log.close()


# ---- the tray: a stand-in tray host and the program's item on the session bus ----------------------------------

TRAY_ITEM_PATH = "/StatusNotifierItem"
TRAY_MENU_PATH = "/MenuBar"


def gdbus(desktop, dest, path, method, *args):
    return desktop.run("gdbus", "call", "--session", "--dest", dest, "--object-path", path, "--method", method,
                       "--", *args)


def tray_names(desktop):
    """The well-known names of the tray items on the desktop's session bus."""
    out = gdbus(desktop, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames")
    return re.findall(r"'(org\.kde\.StatusNotifierItem-[0-9]+-[0-9]+)'", out)


def tray_menu_click(desktop, name, item_id):
    """A click on a tray menu item, as the tray host sends it."""
    gdbus(desktop, name, TRAY_MENU_PATH, "com.canonical.dbusmenu.Event", str(item_id), "clicked", "<0>", "0")


def tray_menu_items(desktop, name):
    """The tray menu's items as {label: id}, read from its layout."""
    layout = gdbus(desktop, name, TRAY_MENU_PATH, "com.canonical.dbusmenu.GetLayout", "0", "-1", "[]")
    return {label: int(item) for item, label in re.findall(r"\((\d+), \{[^}]*?'label': <'([^']*)'>", layout)}


class TrayHost:
    """The stand-in tray host (tests/window_behavior/fake_tray_host): owns org.kde.StatusNotifierWatcher and
    reports registrations."""

    def __init__(self, desktop, binary):
        self.lines = []
        self.proc = subprocess.Popen([binary], env=desktop.env, stdout=subprocess.PIPE, text=True)
        desktop.processes.append(("tray host", self.proc))  # stopped with the desktop at the latest
        check_equal(self.proc.stdout.readline().strip(), "ready", "tray host start")
        os.set_blocking(self.proc.stdout.fileno(), False)

    def registrations(self):
        while True:
            line = self.proc.stdout.readline()
            if not line:
                break
            self.lines.append(line.strip())
        return [line.split(" ", 1)[1] for line in self.lines if line.startswith("registered ")]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)


class WebDriverError(Exception):
    def __init__(self, status, payload):
        value = payload.get("value", {}) if isinstance(payload, dict) else {}
        self.error = value.get("error") if isinstance(value, dict) else None
        self.message = value.get("message") if isinstance(value, dict) else str(payload)
        super().__init__(f"HTTP {status}: {self.error}: {self.message}")


class WebDriver:
    """The few W3C WebDriver endpoints the tests need."""

    def __init__(self, base, log_path):
        self.base = base
        self.log_path = log_path
        self.session_id = None
        self._script_seconds = None  # the session's script timeout, as last set

    def _call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raw = e.read()
            try:
                payload = json.loads(raw)
            except ValueError:
                payload = {"value": {"error": "unknown", "message": raw.decode(errors="replace")}}
            raise WebDriverError(e.code, payload) from None

    def ready(self):
        try:
            return self._call("GET", "/status", timeout=2) is not None
        except (OSError, WebDriverError):
            return False

    def start(self, binary, args):
        capabilities = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": os.path.abspath(binary), "args": args}}}}
        value = self._call("POST", "/session", capabilities, timeout=60)
        self.session_id = value["sessionId"]
        self._script_seconds = None

    def try_attach(self):
        try:
            value = self._call("POST", "/session", {"capabilities": {}}, timeout=20)
        except (OSError, WebDriverError):
            return False
        self.session_id = value["sessionId"]
        self._script_seconds = None
        return True

    def end(self):
        if self.session_id:
            with contextlib.suppress(OSError, WebDriverError):
                self._call("DELETE", f"/session/{self.session_id}", timeout=20)
            self.session_id = None

    def _session(self, method, path, body=None, timeout=60):
        return self._call(method, f"/session/{self.session_id}{path}", body, timeout)

    def _script_timeout(self, seconds):
        # The session keeps one script timeout for every later script: each call sets its own.
        if self._script_seconds != seconds:
            self._session("POST", "/timeouts", {"script": int(seconds * 1000)})
            self._script_seconds = seconds

    def execute(self, script, *args, timeout=30):
        self._script_timeout(timeout)
        return self._session("POST", "/execute/sync", {"script": script, "args": list(args)}, timeout=timeout + 30)

    def execute_async(self, script, *args, timeout=30):
        """Runs `script` with `done` as its last argument; returns what it passes to done()."""
        self._script_timeout(timeout)
        wrapped = "const done = arguments[arguments.length - 1];\n" + script
        return self._session("POST", "/execute/async", {"script": wrapped, "args": list(args)},
                             timeout=timeout + 30)

    def url(self):
        return self._session("GET", "/url")

    def navigate(self, url):
        return self._session("POST", "/url", {"url": url})

    def find_css(self, selector):
        value = self._session("POST", "/element", {"using": "css selector", "value": selector})
        return next(iter(value.values()))

    def click(self, element):
        return self._session("POST", f"/element/{element}/click", {})

    def switch_to_frame(self, index):
        return self._session("POST", "/frame", {"id": index})

    def switch_to_parent(self):
        return self._session("POST", "/frame/parent", {})

    def screenshot(self, path):
        data = self._session("GET", "/screenshot")
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path

    def program_log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()


# ---- the stand-in service on the edition's port ---------------------------------------------------------------

# The development build's "cn" edition sends the page to https://localhost:47443; the port is part of the build.
STANDIN_PORT = 47443

# Reads of stored files' contents at the stand-in's object storage, as a fault's match; the connection bar's
# speed probes read a probe object elsewhere, which tests must not count.
CONTENT_READS = {"kind": "storage.get", "path": "/s3/tessaro/blobs/**"}


def content_reads(entries):
    """The request log's reads of stored files' contents."""
    prefix = CONTENT_READS["path"].rstrip("*")
    return [e for e in entries if e["kind"] == CONTENT_READS["kind"] and e["path"].startswith(prefix)]


def port_in_use(port):
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.settimeout(1)
            if s.connect_ex((host, port)) == 0:
                return True
    return False


def _end_with_parent():
    """In the child before exec: SIGTERM when the test process dies (a test killed by its time limit must not
    leave a stand-in holding the edition's port for every later run on the machine)."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class EditionStandin:
    """node standin/bin/standin.js on the edition's port, with its hooks, API and request log.

    Whole-program tests of every checkout on this machine take turns on the port: a lock file serialises
    them, and a stand-in that finds the port taken anyway (scripts/run, say) is started again once it is free.
    """

    LOCK_PATH = os.path.join(tempfile.gettempdir(), f"tessaro-standin-{STANDIN_PORT}.lock")

    def __init__(self, source, folder, log_path, extra_args=(), wait_seconds=900):
        self.source = source
        self.proc = None
        self._lock = open(self.LOCK_PATH, "w")
        deadline = time.monotonic() + wait_seconds

        def locked():
            try:
                fcntl.flock(self._lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return True
            except BlockingIOError:
                return False
        wait_for(locked, wait_seconds, f"the turn on port {STANDIN_PORT} (another run's stand-in)", interval=1)
        self.addresses_file = os.path.join(folder, "standin-addresses.json")
        self._log = open(log_path, "ab")
        while True:
            wait_for(lambda: not port_in_use(STANDIN_PORT), max(1, deadline - time.monotonic()),
                     f"port {STANDIN_PORT} to be free", interval=1)
            if self._launch(STANDIN_PORT, extra_args) != "taken":
                break
            check(time.monotonic() < deadline, f"port {STANDIN_PORT} stayed taken")

    def _launch(self, port, extra_args):
        """Starts the stand-in on `port` (0: one the system picks); answers its addresses, or "taken"."""
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.addresses_file)
        self.proc = subprocess.Popen(
            ["node", os.path.join(self.source, "standin", "bin", "standin.js"), "--port", str(port),
             "--addresses", self.addresses_file, *extra_args],
            stdout=self._log, stderr=self._log, start_new_session=True, preexec_fn=_end_with_parent)
        self.addresses = wait_for(lambda: self._started(port), 30, "the stand-in")
        if self.addresses != "taken":
            self.tls = ssl.create_default_context(cafile=self.addresses["caFile"])
        return self.addresses

    def _started(self, port):
        """The addresses once the stand-in listens; "taken" when it ended because the port was taken."""
        if self.proc.poll() is not None:
            if self.proc.returncode != 0 and port and port_in_use(port):
                return "taken"
            raise TestFailure(f"the stand-in ended with status {self.proc.returncode} (see its log)")
        try:
            with open(self.addresses_file) as f:
                addresses = json.load(f)
        except (OSError, ValueError):
            return None
        return addresses if addresses.get("hooksKey") else None

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()
        if self._lock:
            self._lock.close()  # gives the port's turn to the next run

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def request(self, method, url, body=None, raw=None, headers=None, content_type="application/octet-stream"):
        """(status, body bytes) of a request the way a client trusting the stand-in's CA makes it."""
        headers = dict(headers or {})
        data = None
        if raw is not None:
            data, headers["content-type"] = raw, content_type
        elif body is not None:
            data, headers["content-type"] = json.dumps(body).encode(), "application/json"
        request = urllib.request.Request(url, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(request, context=self.tls, timeout=60) as response:
                return response.status, response.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def _json(self, method, url, what, **kwargs):
        status, text = self.request(method, url, **kwargs)
        check(status < 300, f"{what} {method}: HTTP {status} {text[:300]!r}")
        return json.loads(text) if text else None

    def hook(self, method, path, body=None, raw=None, content_type="application/octet-stream"):
        url = self.addresses["hooksBase"].rstrip("/") + "/" + path.lstrip("/")
        return self._json(method, url, f"hook {path}", body=body, raw=raw, content_type=content_type,
                          headers={"x-standin-key": self.addresses["hooksKey"]})

    def api(self, method, path, token, body=None):
        return self._json(method, self.addresses["apiBase"] + path, f"API {path}", body=body,
                          headers={"authorization": f"Bearer {token}"})

    def requests(self, since=0, path_prefix=""):
        """The stand-in's request log after sequence number `since`."""
        query = f"/requests?since={since}" + (f"&pathPrefix={urllib.parse.quote(path_prefix)}" if path_prefix else "")
        return self.hook("GET", query)["entries"]

    def last_seq(self):
        return self.hook("GET", "/requests?since=999999999")["lastSeq"]

    def stored_tree(self, token, parent=None, prefix=""):
        """Every stored node of an account under a folder by relative path: "FOLDER", or a file's SHA-256 as
        read back from the object storage."""
        out = {}
        skip = 0
        while True:
            query = f"skip={skip}&take=100" + (f"&parentId={urllib.parse.quote(parent)}" if parent else "")
            page = self.api("GET", f"/files?{query}", token)
            for node in page["items"]:
                path = prefix + node["name"]
                if node["type"] == "FOLDER":
                    out[path] = "FOLDER"
                    out.update(self.stored_tree(token, node["id"], path + "/"))
                else:
                    url = self.api("GET", f"/files/{urllib.parse.quote(node['id'])}/download-url", token)["url"]
                    status, body = self.request("GET", url)
                    check_equal(status, 200, f"stored object of {path}")
                    out[path] = hashlib.sha256(body).hexdigest()
            skip += 100
            if skip >= page["total"]:
                return out


class FreePortStandin(EditionStandin):
    """The stand-in on a port the system picks, for tests whose program only reaches it through addresses
    the test hands over (presigned storage addresses, say): no turn on the edition's port is needed."""

    def __init__(self, source, folder, log_path, extra_args=()):
        self.source = source
        self.proc = None
        self._lock = None
        self.addresses_file = os.path.join(folder, "standin-free-port-addresses.json")
        self._log = open(log_path, "ab")
        check(self._launch(0, extra_args) != "taken", "the stand-in could not listen")


class TestContext:
    """What a single whole-program test gets: program, source, artifacts folder, desktop and stand-in."""


def run_single_test(name, test, make_standin):
    """The command line of a test file holding one test against the stand-in on the edition's port:
    `--program`, `--source`; artifacts in tests/artifacts/e2e-<name>. Answers the exit status."""
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--source", required=True)
    options = parser.parse_args()
    ctx = TestContext()
    ctx.source = os.path.abspath(options.source)
    ctx.program = os.path.abspath(options.program)
    ctx.artifacts = os.path.join(ctx.source, "tests", "artifacts", f"e2e-{name}")
    shutil.rmtree(ctx.artifacts, ignore_errors=True)
    os.makedirs(ctx.artifacts)
    root = tempfile.mkdtemp(prefix=f"tessaro-e2e-{name}-")
    ctx.standin = None
    started = time.monotonic()
    try:
        ctx.standin = make_standin(ctx.source, root, os.path.join(ctx.artifacts, "standin.log"))
        with Desktop(ctx.artifacts) as desktop:
            ctx.desktop = desktop
            try:
                test(ctx, ctx.standin)
            except Exception:
                desktop.screenshot("failure")
                raise
        print(f"PASS test_{name} ({time.monotonic() - started:.1f}s)", flush=True)
        return 0
    except Exception as e:  # noqa: BLE001 - reported as the test's failure
        print(f"FAIL test_{name}: {e}", flush=True)
        if not isinstance(e, TestFailure):
            traceback.print_exc()
        return 1
    finally:
        if ctx.standin:
            ctx.standin.close()
        shutil.rmtree(root, ignore_errors=True)


def run_reported(ctx, failures, test, *args):
    """Runs one test, printing PASS or FAIL (with a screenshot of the desktop on failure); a failing test's
    name goes to `failures` and the run goes on. Answers whether it passed."""
    started = time.monotonic()
    try:
        test(ctx, *args)
        print(f"PASS {test.__name__} ({time.monotonic() - started:.1f}s)", flush=True)
        return True
    except Exception as e:  # noqa: BLE001 - every failure is reported, the run goes on
        failures.append(test.__name__)
        print(f"FAIL {test.__name__}: {e}", flush=True)
        if not isinstance(e, TestFailure):
            traceback.print_exc()
        ctx.desktop.screenshot(f"failed-{test.__name__}")
        return False


def run_tests(name, tests, prepare=None, programs=()):
    """The command line of a test file holding several tests that share one desktop and the stand-in on the
    edition's port: `--program`, `--source`, `--only NAME` (repeatable), and `--<name> PATH` for each helper
    program named in `programs` (e.g. "tray-host", kept as ctx.tray_host); artifacts in
    tests/artifacts/e2e-<name>. `prepare(ctx)` runs once the desktop is up. A failing test is reported and the
    run goes on."""
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--only", action="append")
    for helper in programs:
        parser.add_argument(f"--{helper}", required=True)
    options = parser.parse_args()
    chosen = [t for t in tests if not options.only or t.__name__ in options.only or t.__name__[5:] in options.only]
    ctx = TestContext()
    ctx.source = os.path.abspath(options.source)
    ctx.program = os.path.abspath(options.program)
    for helper in programs:
        attribute = helper.replace("-", "_")
        setattr(ctx, attribute, os.path.abspath(getattr(options, attribute)))
    ctx.artifacts = os.path.join(ctx.source, "tests", "artifacts", f"e2e-{name}")
    shutil.rmtree(ctx.artifacts, ignore_errors=True)
    failures = []
    with Desktop(ctx.artifacts) as desktop:
        ctx.desktop = desktop
        if prepare:
            prepare(ctx)
        with EditionStandin(ctx.source, desktop.root, os.path.join(ctx.artifacts, "standin.log")) as ctx.standin:
            for test in chosen:
                if not run_reported(ctx, failures, test):
                    desktop.stop_programs("tessaro-desktop")
    print(f"{len(chosen) - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0
