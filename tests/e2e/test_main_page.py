"""The main page in the real window: the real program under Xvfb, driven through WebKitGTK's
WebDriver, with the real Claude Code (pinned under tests/claude) in its consoles, talking to
the scripted model server. A session is started from the New session dialog, typed into,
answered, asked for permission, ended, resumed and closed; two consoles keep their own output;
size reports reach the core once per size; a restart brings the sessions back."""

import json
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stubs", "model-server"))

from btdesktop import notification_service_missing, start_notification_service, stop  # noqa: E402
from btwindow import BUFFER, ENTER, PAGE, RECORD, Program, WindowTest, claude_on_path  # noqa: E402,F401
from model_server import ModelServer, claude_program, failure, text, tool_use  # noqa: E402

ESC = "\ue00c"


def wait_gone(path, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline and os.path.exists(path):
        time.sleep(0.1)


@unittest.skipUnless(claude_program(), "Claude Code is not installed under tests/claude (npm ci)")
class MainPage(WindowTest):
    """The tests share one sandbox and run in name order: each picks up where the last ended."""

    MODEL = ModelServer

    @classmethod
    def prepare(cls):
        cls.project = cls.make_folder("project")
        cls.other = cls.make_folder("other")
        # A folder Claude Code was never told to trust, and one for a session without hooks.
        cls.untrusted = cls.make_folder("untrusted")
        cls.hookless = cls.make_folder("hookless")
        claude_on_path(cls.sandbox.home, [cls.project, cls.other, cls.hookless])
        cls.first = None

    @classmethod
    def before_program(cls):
        # The desktop's notification service, which records what it shows and takes away; the
        # notices stay until the program withdraws them.
        cls.notices = None
        cls.record = os.path.join(cls.sandbox.root, "notify")
        if not notification_service_missing():
            env = cls.sandbox.env(**cls.desktop.env, NOTIFY_RECORD=cls.record, NOTIFY_ANSWER="none")
            cls.notices = start_notification_service(env)
            cls.close_later(stop, cls.notices)

    def saved_state(self):
        """The session ids, active id and folders of the page's state file."""
        try:
            with open(os.path.join(self.sandbox.data, "state.json"), encoding="utf-8") as f:
                state = json.load(f)
        except (OSError, ValueError):
            return None
        return ([s["id"] for s in state.get("sessions", [])], state.get("activeId"), state.get("roots"))

    def notified(self):
        """What the notification service was asked, in order."""
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [json.loads(line) for line in f]

    def wait_notified(self, test, what):
        deadline = time.time() + 20
        while time.time() < deadline:
            if any(test(n) for n in self.notified()):
                return
            time.sleep(0.15)
        raise AssertionError(f"no notification call: {what}; got {self.notified()}")

    # ---- 1. the first start --------------------------------------------------------

    def test_1_first_start_shows_the_empty_main_page(self):
        app = self.app
        state = app.run(
            "const $ = (id) => document.getElementById(id);"
            "return { rail: [...document.querySelectorAll('#rail [data-panel]')].map(b => b.getAttribute('aria-label')),"
            " empty: !$('empty').classList.contains('hidden'), bar: $('bar').classList.contains('hidden'),"
            " summary: $('summary').textContent, banner: $('banner').className, title: document.title,"
            " activeList: $('activeList').textContent, text: $('empty').textContent };")
        self.assertEqual(state["rail"], ["Active", "All Sessions", "Git", "Roadmaps", "Activity", "Jobs", "Search",
                                         "Usage", "Docs", "Phone", "Reminders"])
        self.assertTrue(state["empty"])
        self.assertTrue(state["bar"])
        self.assertEqual(state["summary"], "all quiet")
        self.assertIn("hidden", state["banner"], "claude is found, so no problem banner")
        self.assertEqual(state["title"], "Brambletide")
        self.assertIn("Nothing running.", state["activeList"])
        # The wording for this system.
        self.assertIn("light up here, in the tray and as notifications.", state["text"])
        self.assertNotIn("Windows", state["text"])

    # ---- 2. starting from the dialog, typing, the reply and the status ----------------

    def test_2_new_session_from_the_dialog_runs_claude_and_follows_its_hooks(self):
        app = self.app
        app.click("btnNew")
        app.wait("return document.getElementById('dlgNew').open")
        app.run("document.getElementById('newCwd').value = arguments[0];"
                "document.getElementById('newName').value = 'first';"
                "document.getElementById('newMode').value = 'default'; return 1;", self.project)
        app.click("newStart")
        sid = app.wait("const r = " + PAGE + ".P.state.sessions[0]; return r && r.id;")
        type(self).first = sid
        try:
            app.wait_status(sid, ["idle"])
            app.wait_screen(sid, "❯")
        except AssertionError as e:
            self.fail_with_log(e)
        bar = app.run("return [document.getElementById('bar').classList.contains('hidden'),"
                      " document.getElementById('empty').classList.contains('hidden'),"
                      " document.getElementById('barTitle').textContent]")
        self.assertEqual(bar, [False, True, "first"])
        self.assertIn(self.project, app.run("return " + PAGE + ".P.state.roots"), "the folder became a workspace")
        self.assertEqual(app.running(), [sid])

        # Keys typed into the console reach Claude Code; the scripted reply comes back.
        self.model.script(text("The answer is forty-two."))
        app.type_keys(sid, "what is the answer")
        try:
            app.wait_screen(sid, "what is the answer")
            app.type_keys(sid, ENTER)
            app.wait_screen(sid, "The answer is forty-two.")
            status = app.wait_status(sid, ["idle", "done"])
        except AssertionError as e:
            self.fail_with_log(e)
        r = app.record(sid)
        self.assertEqual(r["autoTitle"], "what is the answer")
        self.assertTrue(r["hasTranscript"])
        log = self.sandbox.log_text()
        self.assertIn(f"status {sid[:8]} idle -> working (UserPromptSubmit)", log)
        self.assertIn(f"status {sid[:8]} working -> {status} (Stop)", log)
        focused = app.run("return document.hasFocus()")
        self.assertEqual(status, "idle" if focused else "done")
        self.assertEqual(r["unread"], 0 if focused else 1)
        # The lists and the bar are drawn a moment after the record changes.
        app.wait("return document.getElementById('barState').textContent.startsWith(arguments[0])",
                 "ready" if focused else "done")

    # ---- 3. a permission request ---------------------------------------------------------

    def test_3_permission_request_needs_the_person_until_answered(self):
        app, sid = self.app, self.first
        target = os.path.join(self.project, "made-by-bash.txt")
        self.model.script(tool_use("Bash", {"command": f"echo hi > {target}", "description": "make a file"}),
                          text("Made it."))
        app.type_keys(sid, "make the file" + ENTER)
        try:
            app.wait_status(sid, ["needs"])
        except AssertionError as e:
            self.fail_with_log(e)
        r = app.record(sid)
        self.assertEqual(r["lastMsg"], "Claude needs your permission to use Bash")
        focused = app.run("return document.hasFocus()")
        self.assertEqual(r["unread"], 0 if focused else 1)
        app.wait("return document.getElementById('barState').textContent.startsWith('needs you')")
        app.wait("return document.getElementById('summary').textContent === '1 need you'")
        self.assertEqual(app.run("return document.title"), "Brambletide - 1 need you")
        self.assertFalse(os.path.exists(target))
        app.wait_screen(sid, "Do you want to proceed?")
        app.choose(sid, "Yes")
        try:
            app.wait_screen(sid, "Made it.")
            app.wait_status(sid, ["idle", "done"])
        except AssertionError as e:
            self.fail_with_log(e)
        self.assertTrue(os.path.exists(target))
        app.wait("return document.getElementById('summary').textContent === arguments[0]",
                 "all quiet" if app.record(sid)["status"] == "idle" else "1 done")

    def test_3b_esc_on_a_permission_ends_needs_you_and_a_model_error_shows_as_failed(self):
        app, sid = self.app, self.first
        target = os.path.join(self.project, "never-made.txt")
        self.model.script(tool_use("Bash", {"command": f"echo no > {target}", "description": "make a file"}))
        app.type_keys(sid, "make one more" + ENTER)
        try:
            app.wait_status(sid, ["needs"])
            app.wait_screen(sid, "Do you want to proceed?")
        except AssertionError as e:
            self.fail_with_log(e)
        # The question on the screen keeps "needs you" (past the moment the screen is read again).
        time.sleep(1.5)
        self.assertEqual(app.record(sid)["status"], "needs")
        # Esc sends Claude Code back to its prompt without an event: the screen ends "needs you".
        app.type_keys(sid, ESC)
        try:
            app.wait_status(sid, ["idle"])
        except AssertionError as e:
            self.fail_with_log(e)
        self.sandbox.wait_logged(f"status {sid[:8]} needs -> idle (screen)")
        self.assertNotIn("ask", app.record(sid))
        app.wait("return document.getElementById('summary').textContent === 'all quiet'")
        self.assertFalse(os.path.exists(target))

        # The model service refuses the next turn: Claude Code's StopFailure makes it "failed".
        said = "Your credit balance is too low to access the Anthropic API."
        self.model.script(failure(said, when=lambda body: "try again" in json.dumps(body)))
        app.ready_for_keys(sid)
        app.type_keys(sid, "try again" + ENTER)
        try:
            app.wait_status(sid, ["failed"])
        except AssertionError as e:
            self.fail_with_log(e)
        r = app.record(sid)
        self.assertTrue(r["lastMsg"].startswith("failed: "), r["lastMsg"])
        self.assertIn("credit balance is too low", r["lastMsg"].lower())
        app.wait("return document.getElementById('barState').textContent.startsWith('failed')")
        app.wait("return document.getElementById('summary').textContent === '1 failed'")
        self.assertEqual(app.run("return document.title"), "Brambletide - 1 failed")
        row = app.run("return document.querySelector('#activeList [data-id=\"' + arguments[0] + '\"] .l2').textContent", sid)
        self.assertIn("failed: ", row)
        # The next turn that goes through ends the failure.
        self.model.script(text("Back to work."))
        app.type_keys(sid, "once more" + ENTER)
        try:
            app.wait_screen(sid, "Back to work.")
            app.wait_status(sid, ["idle", "done"])
        except AssertionError as e:
            self.fail_with_log(e)

    # ---- 4. two consoles and their sizes ---------------------------------------------------

    def test_4_two_consoles_keep_their_own_output_and_sizes_are_told_once(self):
        app = self.app
        app.run(PAGE + ".createSessions({folder: arguments[0], name: 'second'}); return 1;", self.other)
        second = app.wait("const r = " + PAGE + ".P.state.sessions.find(s => s.name === 'second'); return r && r.id;")
        try:
            app.wait_status(second, ["idle"])
            app.wait_screen(second, "❯")
        except AssertionError as e:
            self.fail_with_log(e)
        first = self.first
        app.type_keys(second, "bravo-only-here")
        try:
            app.wait_screen(second, "bravo-only-here")
            # The first console was hidden: shown again, it is rebuilt while the keys come in.
            app.type_keys(first, "alpha-only-here")
            app.wait_screen(first, "alpha-only-here")
        except AssertionError as e:
            self.fail_with_log(e)
        self.assertNotIn("bravo-only-here", app.buffer(first))
        self.assertNotIn("alpha-only-here", app.buffer(second))
        # The hidden console is not shown; the active one is.
        shown = app.run("return [...document.querySelectorAll('#terms .term')].filter(e => !e.classList.contains('hidden')).length")
        self.assertEqual(shown, 1)
        # Clear the typed words so the prompts are empty again.
        app.type_keys(first, "\ue003" * (len("alpha-only-here") + 5))
        app.type_keys(second, "\ue003" * (len("bravo-only-here") + 5))

        # Every size report of the active console is counted as the core receives it.
        app.run(PAGE + ".select(arguments[0]);"
                "const c = " + PAGE + ".P.consoles.get(arguments[0]); const send = c.told.send;"
                "window.__sizes = []; c.told.send = (cols, rows) => { window.__sizes.push(cols + 'x' + rows); return send(cols, rows); };"
                "return 1;", first)
        rect = self.app.driver.s("GET", "/window/rect")
        # Each size is waited for: the page takes a new size, and its console fits it and tells it.
        inner = "return [window.innerWidth, window.innerHeight];"
        told = ("const c = " + PAGE + ".P.consoles.get(arguments[0]); const p = c.fit.proposeDimensions();"
                "return !!p && c.term.cols === p.cols && c.term.rows === p.rows && c.told.told === p.cols + 'x' + p.rows;")
        last = (rect["width"], rect["height"])
        for w, h in ((1000, 700), (1000, 700), (1200, 800), (1200, 800), (1000, 700)):
            was = app.run(inner)
            self.app.driver.s("POST", "/window/rect", {"width": w, "height": h})
            if (w, h) != last:
                app.wait("const s = (() => {" + inner + "})(); return s[0] !== arguments[0][0] || s[1] !== arguments[0][1];",
                         was, what=f"the page at {w}x{h}")
            app.wait(told, first, what=f"the console's size told at {w}x{h}")
            last = (w, h)
        sizes = app.run("return window.__sizes")
        self.assertGreaterEqual(len(sizes), 3, sizes)
        for a, b in zip(sizes, sizes[1:]):
            self.assertNotEqual(a, b, f"one report per distinct size: {sizes}")
        # The pseudo-terminal has the last size told.
        cols, rows = map(int, sizes[-1].split("x"))
        term = app.run("const t = " + PAGE + ".P.consoles.get(arguments[0]).term; return [t.cols, t.rows]", first)
        self.assertEqual(term, [cols, rows])
        self.app.driver.s("POST", "/window/rect", {"width": rect["width"], "height": rect["height"]})

    def test_4b_a_session_not_looked_at_needs_the_person_and_next_goes_there(self):
        app, first = self.app, self.first
        second = app.run("return " + PAGE + ".P.state.sessions.find(s => s.name === 'second').id;")
        app.run("document.querySelector('#activeList [data-id=\"' + arguments[0] + '\"]').click(); return 1;", second)
        self.assertEqual(app.run("return " + PAGE + ".P.state.activeId"), second)
        target = os.path.join(self.project, "made-while-away.txt")
        self.model.script(tool_use("Bash", {"command": f"echo hi > {target}", "description": "make a file"}),
                          text("Made it while you were away."))
        # Typed straight into the first console, which is not the one shown.
        self.assertIn("ok", self.app.driver.invoke("session_write", {"id": first, "data": "make another file\r"}))
        try:
            app.wait_status(first, ["needs"])
        except AssertionError as e:
            self.fail_with_log(e)
        self.assertEqual(app.record(first)["unread"], 1)
        app.wait("return document.getElementById('btnNext').textContent === 'Next: first'")
        self.assertEqual(app.run("return document.getElementById('btnNext').title"),
                         "first is waiting for you. Click to go there.")
        self.sandbox.wait_logged(f"status {first[:8]} working -> needs (PermissionRequest) notify=needs")
        closes = lambda: len([n for n in self.notified() if "close" in n])  # noqa: E731
        if self.notices:
            self.wait_notified(lambda n: n.get("summary") == "⚠ first needs you", "the needs notice")
        before = closes()
        app.click("btnNext")
        app.wait("return " + PAGE + ".P.state.activeId === arguments[0]", first)
        if self.notices:
            # Looked at, the notice is no longer true: it leaves the desktop, once.
            self.wait_notified(lambda n: closes() > before, "the notice withdrawn")
            time.sleep(0.5)
            self.assertEqual(closes(), before + 1)
        self.assertEqual(app.record(first)["unread"], 0)
        app.wait("return document.getElementById('btnNext').classList.contains('hidden')")
        app.wait_screen(first, "Do you want to proceed?")
        app.choose(first, "Yes")
        try:
            app.wait_screen(first, "Made it while you were away.")
            app.wait_status(first, ["idle", "done"])
        except AssertionError as e:
            self.fail_with_log(e)
        self.assertTrue(os.path.exists(target))

    # ---- 5. the end of a console, resuming and closing --------------------------------------

    def test_5_exit_resume_and_close(self):
        app, sid = self.app, self.first
        app.type_keys(sid, "/exit" + ENTER)
        try:
            app.wait_status(sid, ["exited"])
            app.wait_screen(sid, "claude exited · click Resume to continue")
        except AssertionError as e:
            self.fail_with_log(e)
        self.assertEqual(app.record(sid)["lastMsg"], "session ended")
        self.assertEqual(app.run("return document.getElementById('btnResume').textContent"), "Resume")
        self.assertEqual(app.run("return document.getElementById('btnClose').textContent"), "Remove")
        self.assertNotIn(sid, app.running())

        self.model.script(text("Still here, with the earlier talk."))
        app.click("btnResume")
        try:
            app.wait_screen(sid, f"resumed {sid[:8]} in {self.project}")
            app.wait_status(sid, ["idle"])
        except AssertionError as e:
            self.fail_with_log(e)
        self.assertIn(sid, app.running())
        self.assertIn(f"--resume {sid}", self.sandbox.log_text().replace('"', "").replace(",", ""))
        # The resumed conversation still has the earlier prompt.
        app.wait_screen(sid, "what is the answer")

        # Closing a session that waits for a prompt ends it without asking.
        app.click("btnClose")
        app.wait("return !" + PAGE + ".P.state.sessions.some(s => s.id === arguments[0])", sid)
        deadline = time.time() + 10
        while sid in app.running() and time.time() < deadline:
            time.sleep(0.2)
        self.assertNotIn(sid, app.running())
        # The other running session became the active one.
        second = app.run("const r = " + PAGE + ".P.state.sessions.find(s => s.name === 'second'); return r.id;")
        self.assertEqual(app.run("return " + PAGE + ".P.state.activeId"), second)

    # ---- 6. a restart of the program -----------------------------------------------------------

    def test_6_restart_brings_back_the_sessions_and_the_active_one(self):
        app = self.app
        before = app.run("return " + PAGE + ".P.state")
        # The state is saved shortly after the last change: the restart waits for that save.
        want = ([s["id"] for s in before["sessions"]], before["activeId"], before["roots"])
        deadline = time.time() + 30
        while self.saved_state() != want and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.saved_state(), want)
        type(self).app = None
        app.close()
        wait_gone(os.path.join(self.sandbox.data, "endpoint.json"))
        self.model.script(text("Back again."))
        type(self).app = app = Program(self.desktop, self.sandbox, self.model)
        after = app.run("return " + PAGE + ".P.state")
        self.assertEqual([s["id"] for s in after["sessions"]], [s["id"] for s in before["sessions"]])
        self.assertEqual(after["activeId"], before["activeId"])
        self.assertEqual(after["roots"], before["roots"])
        # The active session was not running any more: selecting it at start resumes it.
        sid = after["activeId"]
        try:
            app.wait_status(sid, ["idle"])
        except AssertionError as e:
            self.fail_with_log(e)
        self.assertIn(sid, app.running())
        self.assertEqual(app.run("return document.getElementById('barTitle').textContent"), "second")

    # ---- 7. what only the screen tells ------------------------------------------------------------

    def test_7_the_trust_question_needs_the_person_until_answered(self):
        app = self.app
        app.run(PAGE + ".createSessions({folder: arguments[0], name: 'new place'}); return 1;", self.untrusted)
        sid = app.wait("const r = " + PAGE + ".P.state.sessions.find(s => s.name === 'new place'); return r && r.id;")
        try:
            app.wait_status(sid, ["needs"])
        except AssertionError as e:
            self.fail_with_log(e)
        self.assertEqual(app.record(sid)["ask"], "Trust this folder?")
        self.sandbox.wait_logged(f"status {sid[:8]} starting -> needs (screen)")
        app.wait("return document.getElementById('summary').textContent.startsWith('1 need you')")
        app.wait_screen(sid, "trust this folder")
        app.choose(sid, "Yes, I trust this folder")
        try:
            app.wait_status(sid, ["idle"])
        except AssertionError as e:
            self.fail_with_log(e)
        self.assertNotIn("ask", app.record(sid))

    def test_8_a_session_whose_hooks_never_arrive_says_its_status_is_unknown(self):
        app = self.app
        # The settings file the consoles get lost its hooks.
        hooks = os.path.join(self.sandbox.data, "session-hooks.json")
        with open(hooks) as f:
            settings = json.load(f)
        settings["hooks"] = {}
        with open(hooks, "w") as f:
            json.dump(settings, f)
        self.model.clear()  # what earlier tests left unused
        self.model.script(text("Slowly done.", delay=45))
        app.run(PAGE + ".createSessions({folder: arguments[0], name: 'no hooks'}); return 1;", self.hookless)
        sid = app.wait("const r = " + PAGE + ".P.state.sessions.find(s => s.name === 'no hooks'); return r && r.id;")
        app.wait_screen(sid, "❯", timeout=60)
        app.ready_for_keys(sid)
        app.type_keys(sid, "take your time" + ENTER)
        want = "Status unknown: no hook events arrive from this session"
        try:
            app.wait("return document.getElementById('barState').textContent === arguments[0]", want, timeout=90)
        except AssertionError as e:
            self.fail_with_log(e)
        self.assertIn(want, app.run("return document.querySelector('#activeList [data-id=\"' + arguments[0] + '\"] .l2').textContent", sid))
        self.assertIn("disableAllHooks", app.run("return document.getElementById('barState').title"))
        self.assertEqual(app.record(sid)["status"], "starting")
        self.sandbox.wait_logged(f"session {sid[:8]}: no hook events arrive from this session")


if __name__ == "__main__":
    unittest.main()
