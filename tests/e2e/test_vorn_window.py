"""The project board in the real window (WebKitGTK under Xvfb), with the real Claude Code against
the scripted model server: a vorn project's session opens its board, which follows the project's
files (the describe card, then Claude's questions); a permission request the answer server holds
for the session shows as a yes/no card and is allowed from the board. A project brought from
elsewhere (a folder Claude Code does not trust yet) puts Claude's trust question on the board,
shows how to see the app and what was made so far, and switches build all on and off.
Screenshots are saved."""

import json
import os
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stubs", "model-server"))

from btwindow import WindowTest, claude_on_path  # noqa: E402
from model_server import ModelServer, claude_program, text  # noqa: E402

PAGE = "window.__bt_page"
SHOTS = os.environ.get("BT_SCREENSHOTS") or os.path.join(HERE, "..", "..", "build", "screenshots", "vorn")


def claude_args(sid):
    """The command line of the Claude Code process started for session sid."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
        except OSError:
            continue
        if sid in args and "--allowedTools" in args:
            return args
    return []


def brought_project(root):
    """A project half built elsewhere: its idea and plan approved, the first of three tasks done
    and saved in git, Claude's note waiting for the person, and how to start its app."""
    folder = os.path.join(root, "brought", "bread-book")
    os.makedirs(os.path.join(folder, ".vorn"))
    os.makedirs(os.path.join(folder, "docs"))
    later = 9_000_000_000_000  # approvals after every file's time
    files = {
        ".vorn/project.json": json.dumps({"version": 1, "name": "Bread Book", "model": "haiku",
                                          "approved": {"idea": later, "plan": later}}),
        "docs/idea.md": "# Bread Book\n\nOur family's bread recipes.\n",
        "docs/plan.md": "# Bread Book plan\n\n## Screens\n- The list of breads\n",
        "roadmap.yaml": ("project: Bread Book\nphases:\n  - name: First\n    tasks:\n"
                         "      - {id: T1, title: Show the breads, status: done}\n"
                         "      - {id: T2, title: Add a bread, status: pending, depends_on: [T1], see: The new bread is in the list}\n"
                         "      - {id: T3, title: Photos, status: pending, depends_on: [T2]}\n"),
        ".vorn/status.json": json.dumps({"step": "build", "state": "asking", "said": "The list of breads shows.",
                                         "see": "Open it and look at the list.", "task": "T1"}),
        ".vorn/app.json": json.dumps({"start": "node server.js", "url": "http://localhost:41937"}),
        "server.js": "require('http').createServer((q, s) => s.end('breads')).listen(41937);\n",
    }
    for rel, body in files.items():
        with open(os.path.join(folder, rel), "w", encoding="utf-8") as f:
            f.write(body)
    git = ["git", "-C", folder, "-c", "user.name=Test Person", "-c", "user.email=test@example.com", "-c", "commit.gpgsign=false"]
    subprocess.run(git[:3] + ["init", "-q"], check=True)
    subprocess.run(git + ["add", "-A"], check=True)
    subprocess.run(git + ["commit", "-q", "-m", "T1: the list of breads"], check=True)
    return folder


def trusted(home, folder):
    try:
        with open(os.path.join(home, ".claude.json"), encoding="utf-8") as f:
            projects = json.load(f).get("projects", {})
    except (OSError, ValueError):
        return False
    return bool(projects.get(os.path.realpath(folder), {}).get("hasTrustDialogAccepted"))


def auto_build(folder):
    with open(os.path.join(folder, ".vorn", "project.json"), encoding="utf-8") as f:
        return bool(json.load(f).get("autoBuild"))


@unittest.skipUnless(claude_program(), "Claude Code is not installed under tests/claude (npm ci)")
class VornBoardWindow(WindowTest):
    MODEL = ModelServer

    @classmethod
    def prepare(cls):
        claude_on_path(cls.sandbox.home)

    def shot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        with open(os.path.join(SHOTS, name + ".png"), "wb") as f:
            f.write(self.app.driver.screenshot_png())

    def test_board_follows_the_files_and_answers_a_permission_request(self):
        app = self.app
        if not app.run("return " + PAGE + ".commandBuilt('vorn_read')"):
            self.skipTest("the project board is not on in this build")
        parent = os.path.join(self.sandbox.root, "work")
        os.makedirs(parent)
        made = app.driver.invoke("vorn_create", {"parent": parent, "name": "Recipe Box", "model": "haiku"})
        folder = made["ok"]
        app.run(PAGE + ".createSessions({folder: arguments[0], name: 'Recipe Box'}); return 1;", folder)
        sid = app.wait("const r = " + PAGE + ".P.state.sessions.find(s => s.name === 'Recipe Box'); return r && r.id;")
        # Its folder is a project: the board opens in place of the console.
        app.wait("const v = document.getElementById('vornview'); return v && !v.classList.contains('hidden') && "
                 "!!document.querySelector('#vornview .vbCard[data-kind=\"describe\"]')", what="the describe card", timeout=40)
        steps = app.run("return [...document.querySelectorAll('#vornview .vbStep')].map(e => e.dataset.step + ':' + e.className.split(' ')[1])")
        self.assertEqual(steps, ["idea:current", "plan:later", "build:later", "check:later", "ship:later"])
        self.assertEqual(app.run("return document.querySelector('#vornview h2').textContent"), "Recipe Box")
        # Claude Code starts in it with the project's flags and waits at its prompt.
        app.wait_status(sid, ["idle"], timeout=60)
        app.wait_screen(sid, "❯", timeout=60)
        args = claude_args(sid)
        self.assertIn("--plugin-dir", args)
        allowed = args[args.index("--allowedTools") + 1:]
        self.assertIn("Bash(npm install)", allowed)
        self.assertFalse([a for a in allowed if "npx" in a or "pip" in a], "others' code is put to the person")
        self.shot("1-describe")

        # Claude's questions appear with the next read, the suggested option picked.
        with open(os.path.join(folder, ".vorn", "questions.json"), "w") as f:
            json.dump({"step": "idea", "questions": [
                {"id": "q1", "ask": "Who uses it?", "options": ["Me", "Family (recommended)"], "multi": False, "answer": None}]}, f)
        app.wait("const c = document.querySelector('#vornview .vbCard'); return c && c.dataset.kind === 'questions' && "
                 "[...c.querySelectorAll('.chip.on')].map(e => e.textContent).join('|') === 'Familysuggested'", what="the questions card")
        self.shot("2-questions")

        # A permission request held for the board's session is a yes/no card; Allow answers it.
        with open(os.path.join(self.sandbox.data, "session-hooks.json")) as f:
            hooks = json.load(f)["hooks"]["PermissionRequest"][0]["hooks"]
        url = [x for x in hooks if x.get("type") == "http"][0]["url"]
        answer = {}

        def ask():
            body = json.dumps({"session_id": "cc", "hook_event_name": "PermissionRequest", "tool_name": "Bash",
                               "tool_input": {"command": "npx create-thing"}}).encode()
            req = urllib.request.Request(url, data=body, method="POST",
                                         headers={"Content-Type": "application/json", "X-Brambletide-Tab": sid})
            with urllib.request.urlopen(req, timeout=60) as r:
                answer["body"] = json.loads(r.read().decode())

        t = threading.Thread(target=ask, daemon=True)
        t.start()
        app.wait("const a = document.querySelector('#vornview .vbAsk .vbDetail'); return a && a.textContent === 'npx create-thing'",
                 what="the ask card")
        self.assertIn("This runs a command on your computer.", app.run("return document.querySelector('#vornview .vbAsk').textContent"))
        self.shot("3-ask")
        app.click("vbAllow")
        t.join(30)
        self.assertEqual(answer["body"]["hookSpecificOutput"]["decision"]["behavior"], "allow")
        app.wait("return !document.querySelector('#vornview .vbAsk .vbDetail')", what="the ask card gone")

        # Show what Claude is doing goes back to the console; the bar's board button brings the board back.
        app.click("vbConsole")
        app.wait("return document.getElementById('vornview').classList.contains('hidden') && "
                 "!document.getElementById('btnBoard').classList.contains('hidden')", what="the console with the board button")
        app.click("btnBoard")
        app.wait("return !document.getElementById('vornview').classList.contains('hidden')", what="the board again")

    def test_trust_question_what_was_made_and_build_all(self):
        app = self.app
        if not app.run("return " + PAGE + ".commandBuilt('vorn_read')"):
            self.skipTest("the project board is not on in this build")
        folder = brought_project(self.sandbox.root)
        self.assertFalse(trusted(self.sandbox.home, folder))
        app.run("localStorage.removeItem('bt-vorn-sofa-closed'); " + PAGE + ".createSessions({folder: arguments[0], name: 'Bread Book'}); return 1;", folder)
        sid = app.wait("const r = " + PAGE + ".P.state.sessions.find(s => s.name === 'Bread Book'); return r && r.id;")
        card = "document.querySelector('#vornview .vbCard')"

        # Claude Code asks whether it may work in the folder: the board asks the person, and the
        # card's buttons wait for the answer.
        app.wait("return " + PAGE + ".vornBoard.currentSession() === arguments[0] && "
                 "!!document.querySelector('#vornview .vbTrust')", sid, what="the trust card", timeout=60)
        self.assertIn(folder, app.run("return document.querySelector('#vornview .vbTrust').textContent"))
        self.assertEqual(app.run("return " + card + ".dataset.kind"), "build")
        self.assertTrue(app.run("return " + card + ".querySelector('[data-key=\"card:0\"]').disabled"))
        self.shot("4-trust")
        app.click("vbTrustYes")
        app.wait("return !document.querySelector('#vornview .vbTrust')", what="the trust card gone", timeout=30)
        self._wait(lambda: trusted(self.sandbox.home, folder), "Claude Code to record the trust")
        app.wait_status(sid, ["idle"], timeout=60)

        # The build card: Claude's note with how to see it, the next task, how to open the app
        # and the launcher in the folder, what was made so far, and the build-all offer.
        app.wait("const c = " + card + "; return c && c.dataset.kind === 'build' && "
                 "!c.querySelector('[data-key=\"card:0\"]').disabled && !!document.querySelector('#vornview .vbSee') && "
                 "!!document.querySelector('#vornview .vbHistory')", what="the build card with its sections", timeout=30)
        card_text = app.run("return " + card + ".textContent")
        self.assertIn("Next: Add a bread", card_text)
        self.assertIn("To see it: Open it and look at the list.", card_text)
        self.assertIn("Tired of pressing Build next?", card_text)
        self.assertIn("Brambletide can build all 2 tasks left, one after another, and stop when Claude needs you.", card_text)
        see = app.run("return document.querySelector('#vornview .vbSee').textContent")
        self.assertIn("opens it in your browser at http://localhost:41937.", see)
        self.assertIn("and double-click open-bread-book.sh.", see)
        self.assertTrue(os.path.exists(os.path.join(folder, "open-bread-book.sh")))
        self.assertIn("1 version saved", app.run("return document.querySelector('#vornview .vbHistory summary').textContent"))
        app.run("document.querySelector('#vornview .vbHistory summary').click(); return 1;")
        version = app.run("return document.querySelector('#vornview .vbHistory li').textContent")
        self.assertTrue(version.startswith("✓ T1: the list of breads"), version)
        self.assertRegex(version, r"(just now|\d+ min ago)$")
        self.assertIn("Every task and where it stands is also in the Roadmaps panel",
                      app.run("return document.querySelector('#vornview .vbStays').textContent"))
        self.shot("5-build")

        # Build all: switched on while Claude is free, the first build goes in at once; the strip
        # says so, the work panel follows while Claude works, and the next press switches it off.
        self.model.script(text("Adding the form for a new bread.", delay=20, when=lambda body: bool(body.get("tools"))))
        app.click("vbAuto")
        self._wait(lambda: auto_build(folder), "build all on in project.json")
        app.wait("const a = document.querySelector('#vornview .vbAuto'); return a && a.dataset.on === '1' && "
                 "a.textContent.includes('Building every task for you, one after another.') && "
                 "document.getElementById('vbAuto').textContent === 'Stop after this task'", what="the strip switched on")
        app.wait_screen(sid, "/vorn:build T2", timeout=30)
        app.wait("const w = document.querySelector('#vornview .vbWork'); return w && "
                 "w.textContent.includes('Building takes a while. Go back to the sofa and enjoy your thing.') && "
                 "document.getElementById('vbPhone').textContent === 'Set up my phone'", what="the work panel with the sofa note")
        stages = app.run("return [...document.querySelectorAll('#vornview .vbStages li')].map(e => e.textContent)")
        self.assertEqual(stages, ["Understand", "Make", "Try it", "Save"])
        self.assertTrue(app.run("return " + card + ".querySelector('[data-key=\"card:0\"]').disabled"), "a sent step keeps the buttons waiting")
        self.shot("6-build-all")
        # The sofa note closes for good.
        app.run("document.querySelector('#vornview .vbSofaX').click(); return 1;")
        self.assertEqual(app.run("return localStorage.getItem('bt-vorn-sofa-closed')"), "1")
        self.assertFalse(app.run("return !!document.querySelector('#vornview .vbSofa')"))
        app.click("vbAuto")
        self._wait(lambda: not auto_build(folder), "build all off in project.json")
        app.wait("const a = document.querySelector('#vornview .vbAuto'); return a && a.dataset.on === '0'", what="the strip switched off")
        # The Roadmaps link shows that panel.
        app.click("vbRoadmaps")
        app.wait("return !document.getElementById('pane-roadmaps').classList.contains('hidden')", what="the Roadmaps panel")

    def _wait(self, check, what, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if check():
                return
            time.sleep(0.15)
        self.fail("timed out waiting for " + what)


if __name__ == "__main__":
    unittest.main()
