"""A paired phone and the real window, end to end: the real window (WebKitGTK under Xvfb) with the
real Claude Code against the scripted model server, the real phone gateway, the phone page in
headless Chromium and the push stand-in behind the phone's push subscription.

Told and answered: with nobody at the computer, a session that needs the person reaches the phone
as a push; the phone refuses the ask, Claude goes on, and the window's Activity says "Refused from"
the phone; a session that finished unseen is pushed as done and, once the phone looks at it, is
read on the computer too; a job's report is pushed as well; giving the phone the Full level asks
with the button "Give Full". A permission the phone holds, dismissed with Esc at the computer,
ends "needs you" and leaves the phone nothing to answer; so do an answer in the console and the session ended at the
computer.

The project board: a project started from the phone's New project form is made by the window, whose
session takes the idea to Claude, and the phone opens its board. The phone lists a vorn project and
shows its board as the computer reads it; a press made on a board that changed on the computer
meanwhile is refused with the computer's sentence and sends nothing; the press made on the board
read again is carried out by the window, whose message reaches Claude; when Claude stops the phone
follows the project's files: Claude's questions answered from the phone are saved by the computer
and the step goes on with them, and the idea's approval is recorded by the computer and sends the
next step. Screenshots of the phone and the window are saved."""

import json
import os
import sys
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stubs", "model-server"))

from btwindow import WindowTest, claude_on_path  # noqa: E402
from xwindows import OtherProgram  # noqa: E402
from btharness import wait_until  # noqa: E402
from model_server import ModelServer, claude_program, text, tool_use  # noqa: E402
from test_phone_page_chromium import Browser, PushStandIn, driver_missing, free_port  # noqa: E402

PAGE = "window.__bt_page"
SHOTS = os.environ.get("BT_SCREENSHOTS") or os.path.join(HERE, "..", "..", "build", "screenshots", "phone-vorn")
STALE = "The board changed on the computer meanwhile. Look at it again."


@unittest.skipUnless(claude_program(), "Claude Code is not installed under tests/claude (npm ci)")
class PhoneWindow(WindowTest):
    MODEL = ModelServer

    @classmethod
    def setUpClass(cls):
        if driver_missing():
            raise unittest.SkipTest("missing " + driver_missing())
        super().setUpClass()
        cls.phone = Browser()
        cls.addClassCleanup(cls.phone.close)

    @classmethod
    def prepare(cls):
        # Folders of sessions Claude Code trusts from the start.
        cls.told = os.path.realpath(os.path.join(cls.sandbox.root, "told"))
        cls.elsewhere = os.path.realpath(os.path.join(cls.sandbox.root, "elsewhere"))
        for folder in (cls.told, cls.elsewhere):
            os.makedirs(folder)
        claude_on_path(cls.sandbox.home, [cls.told, cls.elsewhere])
        cls.push = PushStandIn(cls.sandbox.root)
        cls.close_later(cls.push.close)
        # Phone access on from the start, at a port of its own.
        cls.port = free_port()
        os.makedirs(cls.sandbox.data)
        with open(os.path.join(cls.sandbox.data, "phones.json"), "w") as f:
            json.dump({"told_done": True, "enabled": True, "port": cls.port, "address": "https://desk.example"}, f)

    @classmethod
    def program_env(cls):
        # The computer's curl reaches the push stand-in.
        return {"PATH": cls.push.bin + os.pathsep + os.environ["PATH"]}

    def shot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        self.phone.step(**{"do": "shot", "path": os.path.join(SHOTS, name + "-phone.png")})
        with open(os.path.join(SHOTS, name + "-window.png"), "wb") as f:
            f.write(self.app.driver.screenshot_png())

    def invoke(self, cmd, args=None):
        got = self.app.driver.invoke(cmd, args or {})
        self.assertIn("ok", got, got)
        return got["ok"]

    def phone_eval(self, js):
        return self.phone.step(**{"do": "eval", "js": js})

    def base(self):
        return "http://127.0.0.1:%d" % self.port

    def paired(self):
        """Pairs the phone with the computer the first time a test needs it."""
        if getattr(type(self), "pairs", False):
            return
        code = self.invoke("phone_pair_start")["code"]
        self.phone.step(**{"do": "goto", "url": self.base() + "/#pair=" + code})
        self.phone.text("connected")
        type(self).pairs = True

    def requests_with(self, needle):
        return [r for r in self.model.conversation_requests() if needle in json.dumps(r["body"])]

    @staticmethod
    def last_of(body):
        """The last user message of a request to the model, as text."""
        users = [m for m in (body.get("messages") or []) if m.get("role") == "user"] if isinstance(body, dict) else []
        return json.dumps(users[-1:])

    def pushed(self, kind, session, timeout=120):
        """The decrypted push of that kind for that session, once the stand-in took it."""
        return wait_until(lambda: next((n for n in self.push.notices() if n.get("k") == kind and n.get("s") == session), None),
                          timeout, "the %s push for %s" % (kind, session))

    def test_a_phone_is_told_and_answers(self):
        app, b = self.app, self.phone
        app.wait("return " + PAGE + ".phone.running()", what="phone access running in the panel")
        # The phone's push subscription is the stand-in's; the page loads afresh to take it.
        b.step(**{"do": "init", "js": self.push.page_script()})
        b.step(**{"do": "grant", "origin": self.base()})
        b.step(**{"do": "goto", "url": "about:blank"})
        self.paired()
        (phone,) = self.invoke("phone_state")["phones"]

        # Giving the phone the Full level in the Phone panel asks, with the button "Give Full".
        self.invoke("phone_level", {"id": phone["id"], "level": "reply"})
        app.run("document.querySelector('#rail [data-panel=\"phone\"]').click(); return 1;")
        level = "document.querySelector('#phList select[data-phone=\"' + arguments[0] + '\"]')"
        app.wait("return " + level + "?.value === 'reply'", phone["id"], what="the phone's level in the panel")
        app.run("const s = " + level + "; s.value = 'full'; s.dispatchEvent(new Event('change')); return 1;", phone["id"])
        app.wait("return document.getElementById('dlgConfirm').open", what="the Full level's confirmation")
        self.assertEqual(app.run("return [document.getElementById('confirmTitle').textContent,"
                                 " document.getElementById('confirmOk').textContent];"),
                         ['Give "%s" the Full level?' % phone["name"], "Give Full"])
        app.run("document.getElementById('confirmOk').click(); return 1;")
        wait_until(lambda: self.invoke("phone_state")["phones"][0]["level"] == "full", 30, "the Full level given")

        # Notifications switched on on the phone, needs-you and done.
        b.step(**{"do": "goto", "url": "about:blank"})
        b.step(**{"do": "goto", "url": self.base() + "/#/more"})
        b.text("Tell me when a session needs you")
        b.step(**{"do": "tap", "css": '[data-keep="sw-needs"]'})
        b.text("Send a test notification")
        if not self.phone_eval("() => document.querySelector('[data-keep=\"sw-done\"]').checked"):
            b.step(**{"do": "tap", "css": '[data-keep="sw-done"]'})
        wait_until(lambda: self.invoke("phone_state")["phones"][0]["notify"]["done"], 30, "the done switch on the computer")

        # A session asks for a permission while nobody has touched the computer: the phone is told.
        # Claude Code asks before it runs a command (its default mode is auto).
        folder = self.told
        app.run(PAGE + ".createSessions({folder: arguments[0], name: 'proof', flags: ['--permission-mode', 'default']}); return 1;", folder)
        sid = app.wait("const r = " + PAGE + ".P.state.sessions.find(s => s.name === 'proof'); return r && r.id;", what="the session")
        app.wait_status(sid, ["idle"], timeout=60)
        app.wait_screen(sid, "❯", timeout=60)
        app.ready_for_keys(sid)
        asked = lambda body: "make the proof file" in self.last_of(body)
        answered = lambda body: "tool_result" in self.last_of(body) and "make the proof file" in json.dumps(body)
        self.model.script(tool_use("Bash", {"command": "touch proof.txt", "description": "make the proof"}, when=asked),
                          text("PROOF_TURN_OVER", when=answered))
        # The person has gone to another program: nobody is at this computer.
        away = OtherProgram(self.desktop.env["DISPLAY"])
        self.addCleanup(away.close)
        app.wait("return !document.hasFocus()", what="the window out of focus")
        self.invoke("session_write", {"id": sid, "data": "make the proof file\r"})
        try:
            app.wait_status(sid, ["needs"], timeout=120)
        except AssertionError as e:
            raise AssertionError("%s\n--- screen ---\n%s\n--- asked ---\n%s" % (
                e, app.buffer(sid)[-2000:], [self.last_of(r["body"])[:300] for r in self.model.conversation_requests()][-4:]))
        needs = self.pushed("needs", sid)
        self.assertEqual(needs["t"], "proof needs you")
        self.assertTrue(needs["b"].endswith("told"), needs)

        # The phone refuses; Claude goes on without the file, and Activity says who refused.
        b.step(**{"do": "goto", "url": self.base() + "/#/s/" + sid})
        b.text("Claude wants to run", timeout=60000)
        b.step(**{"do": "tap", "role": "button", "name": "No"})
        b.step(**{"do": "tap", "role": "button", "name": "Refuse"})
        app.wait_screen(sid, "PROOF_TURN_OVER", timeout=120)
        self.assertFalse(os.path.exists(os.path.join(folder, "proof.txt")))
        said = app.wait("const e = " + PAGE + ".activity.items.filter(e => e.kind === 'phone' && e.sid === arguments[0]);"
                        " return e.length && e.map(x => x.text);", sid, what="the phone's answer in Activity")
        self.assertEqual(said, ["Refused from %s: proof" % phone["name"]])
        # Claude's turn ends: the phone is told that too.
        self.assertEqual(self.pushed("done", sid)["t"], "proof is done")
        # The phone looked at the session as it finished: it is read on the computer too.
        app.wait("const r = " + PAGE + ".P.state.sessions.find(s => s.id === arguments[0]);"
                 " return r && r.status === 'idle' && r.unread === 0;", sid, what="the session read where the phone looked")
        self.shot("8-refused")

        # A session that finished unseen (Claude Code run in a terminal, followed through the global
        # hooks) is pushed as done, and once
        # the phone looks at it the computer counts it read.
        b.step(**{"do": "goto", "url": self.base() + "/#/"})
        self.assertTrue(self.invoke("global_hooks_set", {"enable": True}))
        other = self.elsewhere
        ext = str(uuid.uuid4())
        self.model.script(text("HELLO_FROM_ELSEWHERE", when=lambda body: "say hello" in self.last_of(body)))
        self.claude_print(other, "say hello", ext)
        unread = ("const r = " + PAGE + ".P.state.sessions.find(s => s.id === arguments[0]);"
                  " return r ? [r.status, r.unread] : null;")
        # The run is over: its Stop left it unread, and its end ended it.
        app.wait("const v = (() => {" + unread + "})(); return v && v[0] === 'exited' && v[1] > 0;", ext,
                 what="the finished session unread", timeout=60)
        self.assertEqual(self.pushed("done", ext)["t"], "say hello is done")
        b.step(**{"do": "goto", "url": self.base() + "/#/s/" + ext})
        app.wait("const v = (() => {" + unread + "})(); return v && v[1] === 0;", ext,
                 what="the session read on the computer once the phone looks at it", timeout=60)
        b.step(**{"do": "goto", "url": self.base() + "/#/"})
        self.invoke("session_kill", {"id": sid})

        # A job's report reaches the phone too, named by the job.
        job = self.invoke("job_save", {"input": {
            "id": None, "name": "Nightly check", "folder": folder, "prompt": "Check the nightly build and report.",
            "cron": "0 9 * * *", "enabled": False, "permissions": {"read": True}, "notify": "always",
            "timeout_min": 5, "model": None, "secrets": [], "max_cost": None, "kind": None}})
        self.model.script(text("Checked.\n\n**STATUS: OK \u2013 the build is green**",
                               when=lambda body: "Check the nightly build" in self.last_of(body)))
        self.invoke("job_run", {"id": job})
        report = self.pushed("job", job, timeout=180)
        self.assertEqual(report["t"], "Nightly check has a report")

    def test_b_esc_at_the_computer_withdraws_the_phones_ask(self):
        app, b = self.app, self.phone
        app.wait("return " + PAGE + ".phone.running()", what="phone access running in the panel")
        self.paired()
        (phone,) = self.invoke("phone_state")["phones"]
        self.invoke("phone_level", {"id": phone["id"], "level": "full"})
        # The new level ends the phone's socket. A permission asked before the phone is connected
        # again is Claude Code's alone: nothing holds it for the phone.
        set_at = "phone: level of %s set to Full" % phone["id"]
        back = 'phone: "%s" connected' % phone["name"]

        def connected_again():
            before, found, after = self.sandbox.log_text().rpartition(set_at)
            return found and back in after and self.invoke("phone_state")["phones"][0]["connected"]
        wait_until(connected_again, 30, "the phone connected again at its new level")
        app.run(PAGE + ".createSessions({folder: arguments[0], name: 'dismissed', flags: ['--permission-mode', 'default']}); return 1;",
                self.told)
        sid = app.wait("const r = " + PAGE + ".P.state.sessions.find(s => s.name === 'dismissed'); return r && r.id;", what="the session")
        app.wait_status(sid, ["idle"], timeout=60)
        app.wait_screen(sid, "❯", timeout=60)
        app.ready_for_keys(sid)
        self.model.script(tool_use("Bash", {"command": "touch dismissed.txt", "description": "make the dismissed file"},
                                   when=lambda body: "make the dismissed file" in self.last_of(body)))
        b.step(**{"do": "goto", "url": self.base() + "/#/s/" + sid})
        self.invoke("session_write", {"id": sid, "data": "make the dismissed file\r"})
        app.wait_status(sid, ["needs"], timeout=120)
        # The phone holds the ask; the person at the computer presses Esc on Claude Code's question.
        b.text("Claude wants to run", timeout=60000)
        app.type_keys(sid, "\ue00c")
        app.wait_status(sid, ["idle"], timeout=60)
        # The phone offers nothing to answer any more: no ask, and no keys to type into Claude's prompt.
        b.step(**{"do": "gone", "has": "Claude wants to run", "timeout": 30000})
        b.step(**{"do": "gone", "has": "Claude is waiting for you", "timeout": 30000})
        self.assertFalse(os.path.exists(os.path.join(self.told, "dismissed.txt")))
        # Asked again and answered in the console at the computer: the phone's ask goes as well.
        self.model.script(tool_use("Bash", {"command": "touch answered.txt", "description": "make the answered file"},
                                   when=lambda body: "make the answered file" in self.last_of(body)),
                          text("ANSWERED_HERE", when=lambda body: "tool_result" in self.last_of(body)))
        app.ready_for_keys(sid)
        self.invoke("session_write", {"id": sid, "data": "make the answered file\r"})
        b.text("touch answered.txt", timeout=60000)
        # Claude Code draws its own question beside the phone's after a moment, and takes keys
        # a moment after it draws it.
        asking = "return " + PAGE + ".P.consoles.get(arguments[0]).screenLines().some((l) => /❯\\s*1\\. Yes/.test(l));"
        app.wait(asking, sid, timeout=60, what="Claude Code's own question in the console")
        deadline = time.time() + 60
        while app.run(asking, sid) and time.time() < deadline:
            app.type_keys(sid, "1")
            try:
                app.wait(asking.replace("return ", "return !"), sid, timeout=3, what="the question answered")
            except AssertionError:
                pass
        app.wait_screen(sid, "ANSWERED_HERE", timeout=60)
        b.step(**{"do": "gone", "has": "Claude wants to run", "timeout": 30000})
        self.assertTrue(os.path.exists(os.path.join(self.told, "answered.txt")))
        # Asked again, and the session is ended at the computer instead: the ask goes with it.
        self.model.script(tool_use("Bash", {"command": "touch ended.txt", "description": "make the ended file"},
                                   when=lambda body: "make the ended file" in self.last_of(body)))
        app.ready_for_keys(sid)
        self.invoke("session_write", {"id": sid, "data": "make the ended file\r"})
        b.text("touch ended.txt", timeout=60000)
        self.invoke("session_kill", {"id": sid})
        b.step(**{"do": "gone", "has": "Claude wants to run", "timeout": 30000})
        app.wait_status(sid, ["exited"], timeout=60)

    def test_a_project_started_from_a_phone(self):
        app, b = self.app, self.phone
        if not app.run("return " + PAGE + ".commandBuilt('vorn_read')"):
            self.skipTest("the project board is not on in this build")
        parent = os.path.join(self.sandbox.root, "projects")
        os.makedirs(parent)
        # The panel hands the workspaces to the gateway once phone access is known to run.
        app.wait("return " + PAGE + ".phone.running()", what="phone access running in the panel")
        app.run(PAGE + ".P.state.roots.push(arguments[0]); " + PAGE + ".phone.pushSoon(); return 1;", parent)
        self.paired()
        # Starting a project takes the Full level, which the computer gives.
        (phone,) = self.invoke("phone_state")["phones"]
        self.invoke("phone_level", {"id": phone["id"], "level": "full"})
        # The form offers the workspace once the gateway has it: the page reads its places when
        # it opens, so it is opened again until they hold the new workspace.
        place = "() => document.querySelector('[data-keep=\"vorn-parent\"]')?.value || ''"
        deadline = time.time() + 90
        while True:
            b.step(**{"do": "goto", "url": "about:blank"})
            b.step(**{"do": "goto", "url": self.base() + "/#/new/vorn"})
            b.text("New project in vorn mode")
            self.phone_eval("() => new Promise((res) => { const t = Date.now(); (function look() {"
                            " const s = document.querySelector('[data-keep=\"vorn-parent\"]');"
                            " if ((s && s.value) || Date.now() - t > 10000) res(true); else setTimeout(look, 50); })(); })")
            if self.phone_eval(place) == parent or time.time() > deadline:
                break
        self.assertEqual(self.phone_eval(place), parent)
        what = "a shared calendar for the family"
        b.step(**{"do": "fill", "css": '[data-keep="vorn-what"]', "value": what})
        b.step(**{"do": "fill", "css": '[data-keep="vorn-name"]', "value": "Family Calendar"})
        self.shot("0-new")
        b.step(**{"do": "tap", "role": "button", "name": "Start"})
        # The window makes the project and its session, whose first message is the idea step.
        sid = app.wait("const r = " + PAGE + ".P.state.sessions.find(s => s.name === 'Family Calendar'); return r && r.id;",
                       what="the new project's session", timeout=60)
        folder = app.run("return " + PAGE + ".P.state.sessions.find(s => s.id === arguments[0]).cwd", sid)
        self.assertEqual(folder, os.path.join(parent, "family-calendar"))
        self.assertTrue(os.path.isfile(os.path.join(folder, ".vorn", "project.json")))
        wait_until(lambda: self.requests_with(what), 120, "the idea step at the model")
        # The phone opens the new project's board.
        b.text("Family Calendar")
        self.assertEqual(self.phone_eval("() => location.hash"), "#/s/%s/board" % sid)
        b.step(**{"do": "text", "has": "1 Idea"})
        self.shot("0-new-board")
        app.wait_status(sid, ["done", "idle"], timeout=120)

    def test_the_board_from_a_phone(self):
        app, b = self.app, self.phone
        if not app.run("return " + PAGE + ".commandBuilt('vorn_read')"):
            self.skipTest("the project board is not on in this build")
        self.assertTrue(self.invoke("phone_state")["running"])
        parent = os.path.join(self.sandbox.root, "work")
        os.makedirs(parent)
        folder = self.invoke("vorn_create", {"parent": parent, "name": "Recipe Box", "model": "haiku"})
        app.run(PAGE + ".createSessions({folder: arguments[0], name: 'Recipe Box'}); return 1;", folder)
        sid = app.wait("const r = " + PAGE + ".P.state.sessions.find(s => s.name === 'Recipe Box'); return r && r.id;")
        app.wait("return !!document.querySelector('#vornview .vbCard[data-kind=\"describe\"]')", what="the window's board", timeout=40)
        app.wait_status(sid, ["idle"], timeout=60)
        app.wait_screen(sid, "❯", timeout=60)

        # The project in the phone's list.
        self.paired()
        b.step(**{"do": "goto", "url": self.base() + "/#/"})
        b.text("Recipe Box")
        self.shot("1-list")

        # The board as the computer reads it: the same steps and card as the window's.
        b.step(**{"do": "tap", "css": 'a[href="#/s/%s"]' % sid})
        b.step(**{"do": "tap", "role": "link", "name": "Board"})
        b.text("What do you want to make?")
        steps = self.phone_eval("() => [...document.querySelectorAll('ol[aria-label=\"Steps\"] li')].map((li) => li.textContent)")
        self.assertEqual(steps, ["1 Idea", "2 Plan", "3 Build", "4 Check", "5 Ship"])
        self.assertEqual(self.phone_eval("() => document.querySelector('.vcard').dataset.kind"),
                         app.run("return document.querySelector('#vornview .vbCard').dataset.kind"))
        self.shot("2-board")

        # Claude's note arrives on the computer after the phone read the board: a press on the
        # board the phone still shows is refused, and nothing reaches Claude.
        with open(os.path.join(folder, ".vorn", "status.json"), "w") as f:
            json.dump({"step": "idea", "state": "asking", "said": "Tell me in your own words what it should do."}, f)
        b.step(**{"do": "fill", "label": "What do you want to make?", "value": "a family recipe box"})
        b.step(**{"do": "tap", "role": "button", "name": "Start"})
        b.text(STALE)
        self.assertEqual(self.phone_eval("() => document.querySelector('.vboard .note.bad').textContent"), STALE)
        self.shot("3-refused")
        self.assertFalse(self.requests_with("a family recipe box"))
        self.assertNotIn("/vorn:idea", app.buffer(sid))

        # The phone looks again by itself; the description typed is still there, and the press goes through.
        b.text("Tell me in your own words what it should do.")
        self.assertEqual(self.phone_eval("() => document.querySelector('textarea[aria-label=\"What do you want to make?\"]').value"),
                         "a family recipe box")

        # Claude (the scripted model, playing the plugin's part) asks two questions when the step reaches it.
        questions_file = os.path.join(folder, ".vorn", "questions.json")

        def write(rel, content):
            path = os.path.join(folder, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(content if isinstance(content, str) else json.dumps(content))
            return True

        def ask_questions(body):
            return "a family recipe box" in json.dumps(body) and write(".vorn/questions.json", {"step": "idea", "questions": [
                {"id": "q1", "ask": "Who uses it?", "options": ["Only me", "My family (recommended)"], "multi": False, "answer": None},
                {"id": "q2", "ask": "What should it be called?", "options": [], "answer": None}]}) and write(
                ".vorn/status.json", {"step": "idea", "state": "asking", "said": "A few things before I write it down."})

        self.model.script(text("QUESTIONS_ASKED", when=ask_questions))
        b.step(**{"do": "tap", "role": "button", "name": "Start"})
        b.text("Sent. Claude is on it.", timeout=120000)
        app.wait_screen(sid, "/vorn:idea", timeout=60)
        wait_until(lambda: self.requests_with("a family recipe box"), 120, "the step message at the model")
        app.wait_screen(sid, "QUESTIONS_ASKED", timeout=120)
        self.shot("4-sent")

        # When Claude stops, the phone reads the board again: the questions, the suggested answer chosen.
        app.wait_status(sid, ["done", "idle"], timeout=120)
        b.text("A few questions first", timeout=60000)
        b.text("A few things before I write it down.")
        chips = self.phone_eval("() => [...document.querySelectorAll('.vboard .chip')].map((c) => c.textContent + (c.getAttribute('aria-checked') === 'true' ? ' on' : ''))")
        self.assertEqual(chips, ["Only me", "My familysuggested on"])
        b.step(**{"do": "fill", "css": '.vq[data-q="q2"] input', "value": "Grandma's Box"})
        self.shot("5-questions")

        # The answers are saved by the computer, and the idea step goes on with them.
        idea = "# Recipe Box\n\nA place where the family keeps its recipes.\n\n## Who it is for\n- My family\n"

        def write_idea(_body):
            with open(questions_file) as f:
                answers = [q.get("answer") for q in json.load(f)["questions"]]
            return answers == ["My family (recommended)", "Grandma's Box"] and write("docs/idea.md", idea) and write(
                ".vorn/status.json", {"step": "idea", "state": "done", "said": "The idea is written down."})

        self.model.script(text("IDEA_WRITTEN", when=write_idea))
        b.step(**{"do": "tap", "role": "button", "name": "Send my answers"})
        app.wait_screen(sid, "IDEA_WRITTEN", timeout=120)

        # When Claude stops, the phone shows the idea to approve.
        app.wait_status(sid, ["done", "idle"], timeout=120)
        b.text("Is this what you want?", timeout=60000)
        b.text("A place where the family keeps its recipes.")
        self.shot("6-idea")
        self.model.script(text("PLAN_STARTED", when=lambda body: "vorn:plan" in json.dumps(body)))
        b.step(**{"do": "tap", "role": "button", "name": "Yes, make the plan"})
        # The press answers the board as the computer reads it after the approval: the plan is next.
        b.text("Nothing is built yet: you approve the plan first.", timeout=120000)
        steps = self.phone_eval("() => [...document.querySelectorAll('ol[aria-label=\"Steps\"] li')].map((li) => li.textContent)")
        self.assertEqual(steps[:2], ["✓ Idea", "2 Plan"])
        board = self.invoke("vorn_read", {"folder": folder})
        self.assertGreaterEqual(board["project"]["approved"]["idea"], board["idea"]["at"])
        app.wait_screen(sid, "PLAN_STARTED", timeout=120)
        self.shot("7-approved")
        with open(os.path.join(self.sandbox.data, "logs", "brambletide.log"), encoding="utf-8") as f:
            log = f.read()
        self.assertIn('vorn mode: "Start" pressed from a phone in ' + sid[:8], log)
        self.assertIn("phone: a board button (card:0) was pressed from a phone", log)


if __name__ == "__main__":
    unittest.main()
