"""What the window tests share: the real program under Xvfb, driven through WebKitGTK's
WebDriver, with either a stand-in claude in its consoles (`start_program`) or the real Claude
Code pinned under tests/claude talking to a scripted model server (`Program`), and
`WindowTest`, the base of the test classes that start one such program and close everything
after it, even when the start-up fails half-way."""

import contextlib
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stubs", "model-server"))

from btdesktop import Desktop, Driver, missing_tools  # noqa: E402
from btharness import Sandbox  # noqa: E402
from model_server import claude_env, claude_program, prepare_claude_home  # noqa: E402

ENTER = "\ue007"
UP, DOWN = "\ue013", "\ue015"
PAGE = "window.__bt_page"
STANDIN = os.path.abspath(os.path.join(HERE, "..", "stubs", "claude-standin"))

# A console's whole buffer as text, as the program wrote its lines: a line the terminal wrapped
# at its edge is one line again (a long echo read in one go is wider than the console).
BUFFER = ("const c = " + PAGE + ".P.consoles.get(arguments[0]); if (!c) return '';"
          "const b = c.term.buffer.active; const out = [];"
          "for (let y = 0; y < b.length; y++) { const l = b.getLine(y), n = b.getLine(y + 1);"
          " const t = l.translateToString(!(n && n.isWrapped));"
          " if (l.isWrapped && out.length) out[out.length - 1] += t; else out.push(t); }"
          "return out.join('\\n');")
RECORD = "return " + PAGE + ".P.state.sessions.find(s => s.id === arguments[0]) || null;"
# What follows Claude Code's prompt mark on the last line that has one (null before it draws it).
PROMPT_TAIL = ("const c = " + PAGE + ".P.consoles.get(arguments[0]); if (!c) return null;"
               "const b = c.term.buffer.active;"
               "for (let y = b.length - 1; y >= 0; y--) { const t = b.getLine(y).translateToString(true);"
               " const i = t.indexOf('\u276f'); if (i >= 0) return t.slice(i + 1).trim(); }"
               "return null;")
# The console's screen as text, the scrollback left out.
SCREEN = ("const c = " + PAGE + ".P.consoles.get(arguments[0]); if (!c) return '';"
          "const b = c.term.buffer.active; const out = [];"
          "for (let y = b.baseY; y < b.baseY + c.term.rows; y++) { const l = b.getLine(y); out.push(l ? l.translateToString(true) : ''); }"
          "return out.join('\\n');")
# The choices of the question Claude Code shows, and the one its pointer is at: the lines of the
# screen (the scrollback left out) around the last one that starts with the pointer, whose
# words start where that line's do; a number in front ("1. Yes") is left out.
CHOICES = ("const c = " + PAGE + ".P.consoles.get(arguments[0]); if (!c) return null;" + r"""
const b = c.term.buffer.active, lines = [];
for (let y = b.baseY; y < b.baseY + c.term.rows; y++) { const l = b.getLine(y); lines.push(l ? l.translateToString(true) : ''); }
let p = lines.length - 1;
while (p >= 0 && !/^[\s\u2502]*\u276f\s+\S/.test(lines[p])) p--;
if (p < 0) return null;
const mark = lines[p].indexOf('\u276f'), at = mark + 1 + lines[p].slice(mark + 1).search(/\S/);
const choice = (l) => l.length > at && /\S/.test(l[at]) && /^[\s\u2502]*(\u276f\s*)?$/.test(l.slice(0, at));
let first = p, last = p;
while (first > 0 && choice(lines[first - 1])) first--;
while (last + 1 < lines.length && choice(lines[last + 1])) last++;
return { at: p - first, options: lines.slice(first, last + 1).map((l) => l.slice(at).replace(/^\d+\.\s+/, '').replace(/[\s\u2502]+$/, '')) };
""")
# A letter no prompt or hint of Claude Code starts with.
PROBE = "\u00a4"


def wait(driver, script, *args, timeout=30, what=None, poll=0.1):
    """The script's first truthy answer; fails with the last answer when none comes in time."""
    deadline = time.time() + timeout
    value = None
    while time.time() < deadline:
        value = driver.run(script, *args)
        if value:
            return value
        time.sleep(poll)
    raise AssertionError("timed out waiting for " + (what or script) + "; last: " + repr(value))


def _started_driver(desktop, sandbox, env):
    driver = Driver(desktop, sandbox, env)
    try:
        driver.start()
        # Watched from the first moment WebDriver reaches the page, so the start's own requests count.
        driver.watch_contract()
        driver.wait_for("return document.body && document.body.dataset.ready", timeout=30)
    except Exception:
        log = driver.driver_log()
        driver.close()
        raise RuntimeError("the program did not start under WebDriver:\n" + log[-4000:])
    return driver


def start_program(desktop, sandbox, extra=None):
    """The program with the stand-in claude first on its PATH; `extra` overrides the environment."""
    env = {"PATH": STANDIN + os.pathsep + os.environ.get("PATH", "")}
    env.update(extra or {})
    return _started_driver(desktop, sandbox, env)


@contextlib.contextmanager
def standin_window(lines):
    """The program in its window on a display, bus and sandbox of its own, with the stand-in
    claude on its PATH printing `lines` lines before it is ready, and a folder for its sessions:
    (driver, folder) once the page is ready. Everything is closed afterwards, the program first."""
    desktop = Desktop()
    sandbox = Sandbox()
    try:
        folder = os.path.join(sandbox.root, "project")
        os.makedirs(folder)
        driver = Driver(desktop, sandbox, {"PATH": STANDIN + os.pathsep + os.environ.get("PATH", ""),
                                           "STANDIN_LINES": str(lines)})
        try:
            driver.start()
            driver.watch_contract()
            driver.wait_for("return document.body && document.body.dataset.ready", timeout=60)
            yield driver, folder
        finally:
            driver.close()
    finally:
        sandbox.close()
        desktop.close()


def claude_on_path(home, projects=()):
    """Readies HOME for the real Claude Code (no onboarding, the projects trusted) and puts it
    on the program's PATH as ~/.local/bin/claude, where the program looks for it."""
    prepare_claude_home(home, list(projects))
    bindir = os.path.join(home, ".local", "bin")
    os.makedirs(bindir)
    os.symlink(claude_program(), os.path.join(bindir, "claude"))


class Program:
    """One run of the program on a sandbox, with Claude Code talking to the model server."""

    def __init__(self, desktop, sandbox, model, extra=None):
        env = claude_env(model, sandbox.home, base={})
        env = {k: v for k, v in env.items() if k not in ("HOME", "XDG_CONFIG_HOME")}
        env.update(extra or {})
        self.driver = _started_driver(desktop, sandbox, env)

    def run(self, script, *args):
        return self.driver.run(script, *args)

    def wait(self, script, *args, timeout=30, what=None):
        return wait(self, script, *args, timeout=timeout, what=what, poll=0.15)

    def buffer(self, sid):
        return self.run(BUFFER, sid)

    def record(self, sid):
        return self.run(RECORD, sid)

    def wait_screen(self, sid, needle, timeout=40):
        return self.wait("return (" + "(() => {" + BUFFER + "})()).includes(arguments[1])", sid, needle,
                         timeout=timeout, what="console text " + repr(needle))

    def wait_status(self, sid, statuses, timeout=40):
        return self.wait("const r = " + PAGE + ".P.state.sessions.find(s => s.id === arguments[0]);"
                         "return r && arguments[1].includes(r.status) ? r.status : null;",
                         sid, list(statuses), timeout=timeout, what="status in " + repr(statuses))

    def start_session(self, folder, name, timeout=60):
        """A new session in folder with Claude Code ready for keys at its prompt; its id."""
        self.run(PAGE + ".createSessions({folder: arguments[0], name: arguments[1]}); return 1;", folder, name)
        sid = self.wait("const r = " + PAGE + ".P.state.sessions.find((s) => s.name === arguments[0]); return r && r.id;", name)
        self.wait_status(sid, ["idle"], timeout=timeout)
        self.wait_screen(sid, "❯", timeout=timeout)
        self.wait("return (() => { const c = " + PAGE + ".P.consoles.get(arguments[0]); return c && c.visible; })()", sid)
        self.ready_for_keys(sid, timeout=timeout)
        return sid

    def ready_for_keys(self, sid, timeout=60):
        """Returns once Claude Code takes keys at its prompt. It drops what comes a moment after
        it draws the prompt, so a probe letter is written until it shows there, then erased."""
        deadline = time.time() + timeout
        tail = "((() => {" + PROMPT_TAIL + "})() || '')"
        while True:
            self.driver.invoke("session_write", {"id": sid, "data": PROBE})
            try:
                self.wait("return " + tail + ".startsWith(arguments[1]);", sid, PROBE, timeout=2, what="the probe at the prompt")
                break
            except AssertionError as e:
                if time.time() > deadline:
                    raise AssertionError(f"{e}\n{self.screen_tail(sid)}") from None
        # Erase every probe that arrived, late ones included, until the prompt holds none.
        while True:
            shown = self.run("return " + tail + ";", sid)
            count = len(shown) - len(shown.lstrip(PROBE))
            if count == 0:
                return
            if time.time() > deadline:
                raise AssertionError("the probe letter stays at the prompt: " + repr(shown))
            self.driver.invoke("session_write", {"id": sid, "data": "\x7f" * count})
            try:
                self.wait("return !" + tail + ".startsWith(arguments[1]);", sid, PROBE, timeout=5, what="the probe erased")
            except AssertionError:
                pass  # looked at again above

    def screen_tail(self, sid, lines=15):
        """The console's last lines that hold text, for a failure's message."""
        shown = [line for line in self.buffer(sid).split("\n") if line.strip()]
        return "--- the console's last lines ---\n" + "\n".join(shown[-lines:])

    def choose(self, sid, words, timeout=60):
        """Answers the question Claude Code shows with the choice that holds `words`. A question
        drops the keys that come a moment after it is drawn, so the pointer is moved with the
        arrow keys, each move waited for on the screen (to another choice and back when it is
        at that one already); the Enter goes once a move has shown, and again while the same
        question still shows with its pointer there."""
        deadline = time.time() + timeout
        ask = "const q = (() => {" + CHOICES + "})(); return q && q.at >= 0 ? q : null;"
        # The same question (its choices as they were) with the pointer somewhere else.
        moved_on = ("const q = (() => {" + CHOICES + "})();"
                    "return !!q && q.options.join('\\n') === arguments[2] && q.at !== arguments[1];")
        # The question gone from the screen (its choices no longer all there).
        gone = "const q = (() => {" + CHOICES + "})(); return !q || q.options.join('\\n') !== arguments[1];"
        moved = False
        while True:
            try:
                q = self.wait(ask, sid, timeout=max(1, deadline - time.time()), what="a question with choices")
            except AssertionError as e:
                raise AssertionError(f"{e}\n--- the screen ---\n{self.run(SCREEN, sid)}") from None
            target = next((i for i, o in enumerate(q["options"]) if words in o), None)
            if target is None:
                raise AssertionError(f"no choice holds {words!r}: {q['options']}\n--- the screen ---\n{self.run(SCREEN, sid)}")
            options = "\n".join(q["options"])
            if q["at"] == target and moved:
                self.type_keys(sid, ENTER)
                try:
                    self.wait(gone, sid, options, timeout=5, what="the question answered")
                    return
                except AssertionError:
                    if time.time() > deadline:
                        raise AssertionError(f"the question stays\n--- the screen ---\n{self.run(SCREEN, sid)}") from None
                    continue
            down = q["at"] < target or (q["at"] == target and target + 1 < len(q["options"]))
            self.type_keys(sid, DOWN if down else UP)
            try:
                self.wait(moved_on, sid, q["at"], options, timeout=2, what="the pointer moved")
                moved = True
            except AssertionError:
                if time.time() > deadline:
                    raise AssertionError(f"the pointer does not move\n--- the screen ---\n{self.run(SCREEN, sid)}") from None

    def type_keys(self, sid, keys):
        """Real key presses into the focused console of session sid."""
        self.run(PAGE + ".select(arguments[0]); " + PAGE + ".P.consoles.get(arguments[0]).focus(); return 1;", sid)
        actions = []
        for k in keys:
            actions += [{"type": "keyDown", "value": k}, {"type": "keyUp", "value": k}]
        self.driver.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})

    def click(self, element_id):
        self.run("document.getElementById(arguments[0]).click(); return 1;", element_id)

    def running(self):
        answer = self.driver.invoke("sessions_running")
        return answer.get("ok") or []

    def close(self):
        self.driver.close()


class WindowTest(unittest.TestCase):
    """Starts, in this order: a sandbox, the model server when MODEL names one, the files of
    `prepare`, the desktop (display and session bus), `before_program`, then the program, as
    `cls.app`: a `Program` with a model server, else the stand-in's WebDriver `Driver`. Each
    is closed, the last first, once the class is done, or after each test when PER_TEST is
    set; the hooks run on the class either way, so per test they make the class's state anew.
    Skipped where the desktop tools are missing."""

    MODEL = None  # the scripted model server's class for the real Claude Code; None: the stand-in
    PER_TEST = False  # a fresh program for every test, not one for the class

    @classmethod
    def prepare(cls):
        """Makes what the program must find when it starts (folders, repositories, transcripts)."""

    @classmethod
    def before_program(cls):
        """Runs with the desktop up, just before the program starts (services on its bus)."""

    @classmethod
    def program_env(cls):
        """Environment variables of the program's own, beyond the sandbox's."""
        return {}

    @classmethod
    def close_later(cls, close, *args):
        """Closes something a hook started along with the rest (when the class or the test ends)."""
        cls._closer(close, *args)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        missing = missing_tools()
        if missing:
            raise unittest.SkipTest("missing " + ", ".join(missing))
        if not cls.PER_TEST:
            cls._start(cls.addClassCleanup)

    def setUp(self):
        super().setUp()
        if self.PER_TEST:
            type(self)._start(self.addCleanup)

    @classmethod
    def _start(cls, closer):
        cls._closer = closer  # addClassCleanup, or the test's addCleanup
        cls.sandbox = Sandbox()
        cls.close_later(cls.sandbox.close)
        cls.model = None
        if cls.MODEL is not None:
            cls.model = cls.MODEL()
            cls.close_later(cls.model.close)
        cls.prepare()
        cls.desktop = Desktop()
        cls.close_later(cls.desktop.close)
        cls.before_program()
        if cls.model is not None:
            cls.app = Program(cls.desktop, cls.sandbox, cls.model, cls.program_env())
        else:
            cls.app = start_program(cls.desktop, cls.sandbox, cls.program_env())
        cls.close_later(cls._close_app)

    @classmethod
    def _close_app(cls):
        # A test may have restarted the program: what runs at the end is what gets closed.
        if cls.app:
            cls.app.close()

    @classmethod
    def make_folder(cls, name):
        """A new folder in the sandbox, by its real path (as the program reports folders)."""
        path = os.path.realpath(os.path.join(cls.sandbox.root, name))
        os.makedirs(path)
        return path

    @classmethod
    def claude_print(cls, folder, prompt, session, *flags):
        """Runs Claude Code once as `claude -p` in folder against the model server: a session
        that is over before the program starts; on the class's test clock (`clock`) when it has one."""
        base = cls.sandbox.env(**(getattr(cls, "clock", None) or {}))
        r = subprocess.run([claude_program(), "-p", prompt, "--session-id", session, *flags],
                           cwd=folder, env=claude_env(cls.model, cls.sandbox.home, base=base),
                           capture_output=True, text=True, timeout=240)
        assert r.returncode == 0, r.stderr

    def fail_with_log(self, e):
        raise AssertionError(f"{e}\n--- log ---\n{self.sandbox.log_text()[-3000:]}") from None
