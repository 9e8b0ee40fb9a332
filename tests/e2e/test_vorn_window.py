"""The project board in the real window (WebKitGTK under Xvfb), with the real Claude Code against
the scripted model server: a vorn project's session opens its board, which follows the project's
files (the describe card, then Claude's questions); a permission request the answer server holds
for the session shows as a yes/no card and is allowed from the board. Screenshots are saved."""

import json
import os
import sys
import threading
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stubs", "model-server"))

from btharness import Sandbox  # noqa: E402
from model_server import ModelServer, claude_program, prepare_claude_home  # noqa: E402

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


@unittest.skipUnless(claude_program(), "Claude Code is not installed under tests/claude (npm ci)")
class VornBoardWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from btdesktop import Desktop, missing_tools
        missing = missing_tools()
        if missing:
            raise unittest.SkipTest("missing " + ", ".join(missing))
        import test_main_page
        cls.sandbox = Sandbox()
        cls.model = ModelServer()
        prepare_claude_home(cls.sandbox.home)
        bindir = os.path.join(cls.sandbox.home, ".local", "bin")
        os.makedirs(bindir)
        os.symlink(claude_program(), os.path.join(bindir, "claude"))
        cls.desktop = Desktop()
        cls.app = None
        try:
            cls.app = test_main_page.Program(cls.desktop, cls.sandbox, cls.model)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.app:
            cls.app.close()
        cls.model.close()
        cls.sandbox.close()
        cls.desktop.close()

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
                 "document.querySelector('#vornview .vbCard[data-kind=\"describe\"]')", what="the describe card", timeout=40)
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


if __name__ == "__main__":
    unittest.main()
