"""Runs the real desktop program for black-box tests: a private X server (Xvfb), a private
D-Bus session bus, and WebKitGTK's WebDriver server, which starts the program with
--automation and drives its main window. Everything here is bounded in time and cleaned up."""

import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request

import contract
from btharness import BUILD, Sandbox, free_port

PROGRAM = os.path.join(BUILD, "brambletide")
TOOLS = ("Xvfb", "dbus-daemon", "WebKitWebDriver")


def missing_tools():
    return [t for t in TOOLS if shutil.which(t) is None]


def readline_within(stream, seconds):
    """One line of a child's text output, or "" when none comes in time."""
    import select
    ready, _, _ = select.select([stream], [], [], seconds)
    return stream.readline() if ready else ""



def stop(proc, grace=5):
    """Ends proc, started as the leader of its own process group, and everything of that group:
    the program WebDriver launched outlives WebDriver by as long as its quit takes (it writes the
    page's pending save first), and the next program of the same file would find it still holding
    the single instance's name on the shared bus, and hand itself over to it."""
    if proc is None:
        return
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            pass
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline:
        try:
            os.killpg(proc.pid, 0)
        except (ProcessLookupError, PermissionError):
            break
        time.sleep(0.05)
    else:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if proc.poll() is None:
        proc.wait(grace)


NOTIFY_STUB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "stubs", "notification-server")


def notification_service_missing():
    """Why the stand-in notification service cannot run here, or None."""
    if not os.access("/usr/bin/python3", os.X_OK) or subprocess.run(
            ["/usr/bin/python3", "-c", "import gi"], capture_output=True).returncode != 0:
        return "the notification stand-in needs python3-gi"
    if shutil.which("gdbus") is None:
        return "gdbus"
    return None


def start_notification_service(env, timeout=20):
    """The stand-in notification service on env's session bus, returned once it owns the
    service's name there, so the program finds it from its first notice."""
    proc = subprocess.Popen([NOTIFY_STUB], env=env, start_new_session=True,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ask = ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
           "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.Notifications"]
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("the notification service ended before it took its name on the bus")
        if "true" in subprocess.run(ask, env=env, capture_output=True, text=True).stdout:
            return proc
        time.sleep(0.1)
    stop(proc)
    raise RuntimeError("the notification service did not take its name on the bus")


class Desktop:
    """A display and a session bus shared by the tests of one file."""

    def __init__(self):
        self.xvfb = None
        self.bus = None
        self.env = {}
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        os.close(w)
        display = self._read_line(r, 20)
        os.close(r)
        if not display:
            self.close()
            raise RuntimeError("Xvfb did not start")
        self.env["DISPLAY"] = ":" + display
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                    start_new_session=True)
        address = readline_within(self.bus.stdout, 20).strip()
        if not address:
            self.close()
            raise RuntimeError("the D-Bus session bus did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.env["GDK_BACKEND"] = "x11"
        self.env["BRAMBLETIDE_KEEP_PATH"] = "1"
        self.env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
        self.env["NO_AT_BRIDGE"] = "1"

    @staticmethod
    def _read_line(fd, timeout):
        deadline = time.time() + timeout
        data = b""
        import select
        while time.time() < deadline and not data.endswith(b"\n"):
            ready, _, _ = select.select([fd], [], [], 0.2)
            if ready:
                chunk = os.read(fd, 64)
                if not chunk:
                    break
                data += chunk
        return data.decode().strip()

    def close(self):
        stop(self.bus)
        stop(self.xvfb)


class Driver:
    """One WebDriver server and one session on the program, in a sandbox of its own."""

    def __init__(self, desktop, sandbox=None, extra_env=None):
        self.sandbox = sandbox or Sandbox()
        # extra_env may override the desktop's variables; None drops one (compositing, say).
        self.env = self.sandbox.env(**{**desktop.env, **(extra_env or {})})
        self.port = free_port()
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=self.env,
                                     stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.session = None
        deadline = time.time() + 20
        while True:
            try:
                self._call("GET", "/status", timeout=2)
                break
            except (urllib.error.URLError, ConnectionError, OSError):
                if time.time() > deadline or self.proc.poll() is not None:
                    self.close()
                    raise RuntimeError("WebKitWebDriver did not start")
                time.sleep(0.1)

    def _call(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"null")
        except urllib.error.HTTPError as e:
            text = e.read().decode(errors="replace")
            raise RuntimeError(f"WebDriver {method} {path}: {e.code} {text}") from None

    def start(self, args=("--automation",), timeout=60, binary=PROGRAM):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)},
            "timeouts": {"script": 20000, "pageLoad": 20000}}}}
        self.session = self._call("POST", "/session", caps, timeout=timeout)["value"]["sessionId"]
        return self.session

    def s(self, method, path, body=None, timeout=30):
        return self._call(method, f"/session/{self.session}{path}", body, timeout)["value"]

    def run(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, script, *args, timeout=30):
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=timeout)

    def wait_for(self, script, timeout=40):
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = self.run(script)
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError("timed out waiting for: " + script)

    # What the page gives the core and gets from it, kept for the contract check: a few of each
    # command's answers and each event's payloads (raw bytes as a mark), as the page saw them.
    _WATCH = ("if (!window.__bt_contract_log) {"
              " const log = window.__bt_contract_log = []; const counts = new Map();"
              " window.__bt_seen = (kind, name, args, value) => {"
              "  const key = kind + ':' + name; const n = counts.get(key) || 0;"
              "  if (n >= 4) return; counts.set(key, n + 1);"
              "  const bytes = value instanceof ArrayBuffer || ArrayBuffer.isView(value);"
              "  let text; try { text = bytes ? null : JSON.stringify(value === undefined ? null : value); } catch { return; }"
              "  if (text && text.length > 200000) return;"
              "  log.push([kind, name, args === null ? null : JSON.stringify(args), bytes, text]); }; }"
              "return 1;")

    def watch_contract(self):
        """Holds what the page asks of the core, and what it is answered and sent, to the
        written contract from now on; the faults fail the test at close. BT_CONTRACT_CHECK=0
        turns it off."""
        if os.environ.get("BT_CONTRACT_CHECK", "1") != "0":
            self.run(self._WATCH)
            self._watching = True

    def contract_faults(self):
        """What the page gave and got since the last look, against the contract."""
        if not getattr(self, "_watching", False) or not self.session:
            return []
        seen = self.run("return window.__bt_contract_log ? window.__bt_contract_log.splice(0) : [];") or []
        out = []
        for kind, name, args, is_bytes, text in seen:
            value = b"" if is_bytes else json.loads(text)
            if kind == "event":
                out += contract.event_faults(name, value)
            else:
                out += contract.answer_faults(name, json.loads(args), value)
        return out

    def invoke(self, cmd, args=None):
        """A page command through the page's own bridge: {"ok": value} or {"err": sentence}."""
        return self.run_async(
            "const done = arguments[arguments.length - 1];"
            "window.__brambletide.invoke(arguments[0], arguments[1])"
            ".then(v => done({ok: v}), e => done({err: String(e && e.message || e)}));",
            cmd, args or {})

    # Toggles a transparent outline on the page's root: a change that draws nothing.
    _FRAME = "const s = document.documentElement.style; s.outline = arguments[0] ? '1px solid transparent' : ''; return 1;"

    def screenshot_png(self, timeout=60):
        """The window as it is drawn now. WebKitGTK takes the picture from the next frame it
        presents, and presents none while nothing on the page changes (a view without a
        blinking cursor): while the picture is pending, the page gets changes that draw
        nothing, so that a frame comes."""
        answer = {}

        def take():
            try:
                answer["png"] = self.s("GET", "/screenshot", timeout=timeout)
            except Exception as e:  # handed to the caller below
                answer["error"] = e

        taker = threading.Thread(target=take, daemon=True)
        taker.start()
        on = False
        deadline = time.time() + timeout
        while taker.is_alive() and time.time() < deadline:
            taker.join(0.3)
            if taker.is_alive():
                on = not on
                self.run(self._FRAME, on)
        taker.join(max(0.0, deadline - time.time()))
        if on:
            self.run(self._FRAME, False)
        if "png" not in answer:
            raise answer.get("error") or TimeoutError("the window's picture did not come in time")
        return base64.b64decode(answer["png"])

    def close(self):
        faults = []
        if self.session:
            try:
                faults = self.contract_faults()
            except Exception:
                pass
            try:
                self._call("DELETE", f"/session/{self.session}", timeout=15)
            except Exception:
                pass
            self.session = None
        stop(self.proc)
        self.log.close()
        if faults:
            raise AssertionError("what the page gave and got differs from src/app/contract.json:\n  "
                                 + "\n  ".join(dict.fromkeys(faults)))

    def driver_log(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")


def x_press(display, chord):
    """Presses a chord such as ("Control_L", "Shift_L", "u") through the X server itself (XTest), so
    the keys pass through GTK and its input method as a person's would; WebDriver's key actions
    reach the page past them. Answers False when XTest cannot be loaded."""
    import ctypes
    import ctypes.util
    try:
        x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
    except OSError:
        return False
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XStringToKeysym.restype = ctypes.c_ulong
    x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
    x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        return False
    try:
        codes = [x11.XKeysymToKeycode(dpy, x11.XStringToKeysym(k.encode())) for k in chord]
        for c in codes:
            xtst.XTestFakeKeyEvent(dpy, c, 1, 0)
        for c in reversed(codes):
            xtst.XTestFakeKeyEvent(dpy, c, 0, 0)
        x11.XSync(dpy, 0)
    finally:
        x11.XCloseDisplay(dpy)
    return True

