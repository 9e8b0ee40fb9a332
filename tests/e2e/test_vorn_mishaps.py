"""More of what goes wrong in a vorn project, in the real window (WebKitGTK under Xvfb) with the
real Claude Code in the console and the scripted model server: Claude trying a refused request
again, an app that stops by itself, a record holding a wrong value, two sessions on one project,
the folder a name makes, and the board's words for a full disk, long words, a lost record folder
and a key file git had kept. Each time the person reads a plain sentence and is offered nothing
that cannot be done."""

import json
import os
import shutil
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stubs", "model-server"))

from model_server import claude_program, failure, text  # noqa: E402
from test_vorn import free_port  # noqa: E402
from test_vorn_journey import PAGE, TAP, VornWindowTest  # noqa: E402
from test_vorn_trouble import PRESS_READY  # noqa: E402

# A note of the board (by id): its plain words with Details closed and what Details holds.
NOTE = """
const e = document.getElementById(arguments[0]);
if (!e) return null;
const d = e.querySelector('details');
if (d) d.open = false;
const plain = e.innerText;
if (d) d.open = true;
const behind = d ? d.innerText : '';
if (d) d.open = false;
return [plain, behind];
"""

CARD = "const c = document.querySelector('#vornview .vbCard'); return c && [c.dataset.kind, c.querySelector('h3').textContent];"

BUTTONS = ("return [...document.querySelectorAll('#vornview button')].filter((b) => !b.disabled && b.offsetParent !== null)"
           ".map((b) => b.textContent.trim())")


@unittest.skipUnless(claude_program(), "Claude Code is not installed under tests/claude (npm ci)")
class VornMishaps(VornWindowTest):

    def forget_script(self):
        with self.model._lock:
            self.model._script.clear()

    def built_first_task(self, url=None):
        """The project as it is after the first of two tasks was built, with an app to open."""
        files = {
            "docs/idea.md": "# Plant List\n\nWhich plants I have and when to water them.\n",
            "docs/plan.md": "# Plan\n\n## Screens\n### The list\nEvery plant.\n",
            "roadmap.yaml": ("project: Plant List\nphases:\n  - id: v1\n    name: First version\n    tasks:\n"
                             "      - {id: T1, title: The list, status: done, effort: 1, depends_on: []}\n"
                             "      - {id: T2, title: Watering days, status: pending, effort: 1, depends_on: [T1]}\n"),
        }
        if url:
            files["server.js"] = (
                "const http = require('http');\nconst fs = require('fs');\n"
                f"http.createServer((q, r) => r.end('plants')).listen({url.rsplit(':', 1)[1]}, '127.0.0.1', () => console.log('The list is ready'));\n"
                "setInterval(() => {\n  if (fs.existsSync('stop-now')) {\n"
                "    console.error('Error: the plant list file is damaged');\n    process.exit(1);\n  }\n}, 100);\n")
            files[".vorn/app.json"] = json.dumps({"start": "node server.js", "url": url})
        return super().built_first_task(files)

    # ---- Claude tries a refused request again ----------------------------------------------------

    def test_a_a_refused_request_tried_again_is_told_at_once_with_stop(self):
        self.start_project("retries", "tide-log", "Tide Log", "When the tides come in at my beach")
        for status, kind, message, words, lacks in [
            (529, "overloaded_error", "Overloaded", "busy right now", "/login"),
            (401, "authentication_error", "invalid x-api-key", "refused the key", "/login"),
        ]:
            with self.subTest(status):
                self.forget_script()
                self.model.script(*[failure(message, status=status, kind=kind) for _ in range(12)])
                asked = len(self.model.conversation_requests())
                self.press("Start")
                # The first refusal: Claude Code shows its retry line a moment later.
                deadline = time.time() + 60
                while time.time() < deadline and len(self.model.conversation_requests()) <= asked:
                    time.sleep(0.05)
                self.assertGreater(len(self.model.conversation_requests()), asked, "the step never reached the model")
                refused_at = self.model.conversation_requests()[asked]["at"]
                note = self.wait(NOTE, "vbRetry", timeout=max(0.5, refused_at + 5 - time.time()),
                                 what="the board saying Claude tries again, within 5 s")
                self.assertIn("trying again", note[0])
                # Claude Code names the error from its next tries on: the words follow it.
                note = self.wait("const n = (() => {" + NOTE + "})(); return n && n[0].includes(arguments[1]) && n;",
                                 "vbRetry", words, timeout=30, what=f"the words for a {status}")
                self.assertNotIn(lacks, note[0])
                self.assertIn(str(status), note[1])
                self.assertIn("Stop", note[0])
                self.assert_plain(self.board_words())
                self.shot(f"retry-{status}")

                # Stop ends the tries: the note goes and the card's buttons come back.
                self.forget_script()
                self.press("Stop")
                self.wait("return !document.getElementById('vbRetry')", timeout=30, what="the retry note gone after Stop")
                self.wait_card_ready(timeout=90)

    # ---- an app that stops by itself ---------------------------------------------------------------

    def test_b_an_app_that_stops_by_itself_is_told_with_its_last_words(self):
        self.start_project("apps", "plant-list", "Plant List", "Which plants I have and when to water them")
        url = f"http://127.0.0.1:{free_port()}"
        self.built_first_task(url)
        self.press("Open it")
        self.wait("const r = document.querySelector('#vornview .vbRun'); return r && r.innerText.includes(arguments[0])", url,
                  timeout=120, what="the app running")
        with open(os.path.join(self.folder, "stop-now"), "w") as f:
            f.write("now")
        said = self.wait("const n = (() => {" + NOTE + "})(); return n && n[0].startsWith('Your app stopped by itself.') && n;",
                         "vbAppStopped", timeout=30, what="the app that stopped by itself")
        self.assertIn("Error: the plant list file is damaged", said[1])
        self.assertNotIn("plant list file is damaged", said[0])
        self.assertFalse(self.app.run("return !!document.querySelector('#vornview .vbRun')"), "the app still shows as running")
        self.wait(PRESS_READY, "Open it", what="Open it offered again")
        self.assert_plain(self.board_words())
        self.shot("app-stopped-by-itself")
        # Open it starts it again, and the note goes.
        os.remove(os.path.join(self.folder, "stop-now"))
        self.press("Open it")
        self.wait("return !!document.querySelector('#vornview .vbRun') && !document.getElementById('vbAppStopped')",
                  timeout=120, what="the app running again")
        self.press("Stop it")
        self.wait("return !document.querySelector('#vornview .vbRun') && !document.getElementById('vbAppStopped')",
                  what="the app stopped by the person, with nothing to tell")

    # ---- the project's record, its folder and the board's words -------------------------------------

    def test_c_a_wrong_value_a_lost_record_folder_and_long_words(self):
        app = self.start_project("records", "bird-log", "Bird Log", "A list of the birds I see")
        project = self.built_first_task()
        record = os.path.join(self.folder, ".vorn", "project.json")
        harmless = {"Show what Claude is doing", "Close", "Ask Claude", "Something is wrong"}

        # An approval written as a word: the record is damaged, not a project back at its idea.
        with open(record, "w", encoding="utf-8") as f:
            json.dump({**project, "approved": "yes"}, f)
        kind = self.wait("const c = (() => {" + CARD + "})(); return c && c[0] !== 'build' && c;", what="the card after the change")
        self.assertEqual(kind, ["damaged", "This project's progress cannot be read"])
        self.assertLessEqual(set(app.run(BUTTONS)), harmless)
        self.assert_plain(self.board_words())
        # A missing field keeps its default: no acknowledged findings, no build all.
        with open(record, "w", encoding="utf-8") as f:
            json.dump(project, f)
        self.wait("const c = (() => {" + CARD + "})(); return c && c[0] === 'build';", what="the build card back")

        # A full disk while the board saves: plain words, the system's own behind Details.
        # (The core's own sentence for a write that found the disk full, answered in place of the real one.)
        app.run("const said = arguments[0]; window.__bt_tap = (cmd) => { if (cmd === 'vorn_auto') throw new Error(said); }; return 1;",
                f"could not write {record}: No space left on device")
        try:
            self.press("Build all for me")
            said = self.wait(NOTE, "vbError", what="the full disk on the board")
        finally:
            app.run("window.__bt_tap = null; return 1;")
        self.assertIn("disk", said[0])
        self.assertIn("No space left on device", said[1])
        self.assert_plain(self.board_words())

        # Words longer than a step carries: told before anything is sent.
        app.run("const b = [...document.querySelectorAll('#vornview .vbAlways button')].find((x) => x.textContent.trim() === 'Change something');"
                "b.click(); return 1;")
        box = "const t = document.querySelector('#vornview .vbWords'); if (!t) return false; t.value = arguments[0]; t.dispatchEvent(new Event('input')); return true;"
        self.wait(box, "a " * 1300, what="the words box")
        long = self.wait("const p = document.querySelector('#vornview .vbAskBox .vbTooLong'); return p && p.textContent", what="the note on long words")
        self.assertIn("Claude gets only the first 2,000", long)
        self.wait(box, "a shorter wish", what="the words box")
        self.assertEqual(app.run("return document.querySelector('#vornview .vbAskBox .vbTooLong').textContent"), "")

        # Only the record folder is removed: the project folder is not called gone.
        shutil.rmtree(os.path.join(self.folder, ".vorn"))
        kind = self.wait("const c = (() => {" + CARD + "})(); return c && c[0] === 'lost' && c;", what="the lost card")
        self.assertEqual(kind[1], "This project's progress is gone")
        words = self.board_words()
        self.assertNotIn("not there any more", words)
        self.assertLessEqual(set(app.run(BUTTONS)), harmless - {"Something is wrong"})
        self.assert_plain(words)

    def test_d_a_second_session_on_the_project_waits_for_the_first(self):
        app = self.start_project("two", "moon-diary", "Moon Diary", "What the moon looks like each night")
        first = self.sid
        # The first session works on a step and holds there.
        go_on = threading.Event()
        working = threading.Event()

        def held(_body):
            working.set()
            return go_on.wait(120)

        self.model.script(self.write(".vorn/status.json", {"step": "idea", "state": "working", "said": "Reading."}, when=held),
                          text("Done with the idea."))
        self.press("Start")
        try:
            self.assertTrue(working.wait(120), "the first session never got to work")
            app.wait_status(first, ["working"], timeout=60)
            # A second session opens in the same folder: its board says where Claude works.
            app.run(PAGE + ".createSessions({folder: arguments[0], name: 'Moon Diary again'}); return 1;", self.folder)
            second = self.wait("const r = " + PAGE + ".P.state.sessions.find(s => s.name === 'Moon Diary again'); return r && r.id;",
                               what="the second session")
            self.wait("return " + PAGE + ".vornBoard.currentSession() === arguments[0] && !!document.getElementById('vbOther')", second,
                      timeout=60, what="the note about the other session")
            said = self.board_words()
            self.assertIn("Claude is already working on this project in the other session.", said)
            left = set(app.run(BUTTONS))
            self.assertNotIn("Start", left)
            self.assertIn("Go there", left)
            self.assert_plain(said)
            self.shot("second-session")
            self.press("Go there")
            self.wait("return " + PAGE + ".P.state.activeId === arguments[0] && " + PAGE + ".vornBoard.currentSession() === arguments[0]",
                      first, what="the first session's board")
        finally:
            go_on.set()
        # Once the first is done, the second's buttons come back.
        app.wait_status(first, ["idle", "done"], timeout=120)
        app.run(PAGE + ".select(arguments[0]); return 1;", second)
        self.wait("return " + PAGE + ".vornBoard.currentSession() === arguments[0] && !document.getElementById('vbOther')", second,
                  timeout=60, what="the note gone")

    # ---- one folder-name rule ---------------------------------------------------------------------

    def test_e_the_dialog_names_the_folder_that_is_made(self):
        app = self.app
        if not app.run("return " + PAGE + ".commandBuilt('vorn_read')"):
            self.skipTest("the project board is not on in this build")
        parent = os.path.realpath(os.path.join(self.sandbox.root, "names"))
        os.makedirs(parent)
        self.start_dialog(parent, "Plan ½ x²", "A plan for my maths homework")
        where = ("const t = document.getElementById('vornWhere').textContent; return t === 'It will be made in ' + arguments[0] && t;")
        for name, folder in [
            ("İstanbul Guide", "i̇stanbul-guide"),
            ("Plan ½ x²", "plan-½-x²"),
            ("हिंदी किताब", "हिंदी-किताब"),
            # Cut at 60 characters, the blank's hyphen left at the end goes too.
            ("a" * 59 + " bcd", "a" * 59),
            # Typed as a letter and its accent apart, composed before the rule.
            ("Cre\u0300me Bru\u0302le\u0301e", "crème-brûlée"),
            ("ΟΔΟΣ ΣΑΣ", "οδος-σας"),
        ]:
            with self.subTest(name):
                app.run("const e = document.getElementById('vornName'); e.value = arguments[0]; e.dispatchEvent(new Event('input')); return 1;", name)
                self.wait(where, os.path.join(parent, folder), what=f"the folder of {name!r}")
        # The folder made is the one the dialog named.
        self.press("Start", "#dlgVorn")
        made = os.path.join(parent, "οδος-σας")
        self.wait("return " + PAGE + ".P.state.sessions.some(s => s.cwd === arguments[0])", made, timeout=60, what="the project's session")
        self.assertTrue(os.path.isfile(os.path.join(made, ".vorn", "project.json")))
        self.assertEqual(os.listdir(parent), ["οδος-σας"])
        # Claude Code rewrites ~/.claude.json from its own copy while it starts, so a session still
        # starting would take back the trust the next test's project is given: end it first.
        sid = app.run("return " + PAGE + ".P.state.sessions.find(s => s.cwd === arguments[0]).id", made)
        self.assertIn("ok", app.driver.invoke("session_kill", {"id": sid}))
        self.wait("const r = " + PAGE + ".P.state.sessions.find(s => s.id === arguments[0]); return !r || r.status === 'exited'",
                  sid, timeout=60, what="the project's session ended")

    # ---- a key file git had kept ---------------------------------------------------------------------

    def test_f_a_key_file_git_had_kept_is_told_to_be_changed(self):
        app = self.start_project("kept", "weather-board", "Weather Board", "Today's weather for my town")
        with open(os.path.join(self.folder, ".env"), "w", encoding="utf-8") as f:
            f.write("WEATHER_KEY=old-key-123\n")
        who = ["-c", "user.name=Test Person", "-c", "user.email=test@example.com"]
        subprocess.run(["git", "add", "-f", ".env"], cwd=self.folder, check=True)
        subprocess.run(["git", *who, "commit", "-q", "-m", "keys"], cwd=self.folder, check=True)
        with open(os.path.join(self.folder, ".vorn", "questions.json"), "w", encoding="utf-8") as f:
            json.dump({"step": "idea", "questions": [{"id": "q1", "ask": "Your weather service key?", "secret": "WEATHER_KEY"}]}, f)
        self.wait("const c = document.querySelector('#vornview .vbCard'); return c && c.dataset.kind === 'questions'",
                  what="the question on the board")
        self.model.script(text("Thanks, I have the key."))
        app.run("const i = document.querySelector('#vornview input[type=password]');"
                "i.value = 'wk-live-1234567890'; i.dispatchEvent(new Event('input')); return 1;")
        self.press("Send my answers")
        said = self.wait("const e = document.getElementById('vbEnvNote'); return e && e.innerText", what="the note on the kept key file")
        self.assertIn("Those keys should be changed", said)
        listed = subprocess.run(["git", "ls-files", ".env"], cwd=self.folder, capture_output=True, text=True, check=True).stdout
        self.assertEqual(listed, "")
        self.assert_plain(self.board_words())


if __name__ == "__main__":
    unittest.main()
