"""The vorn board when things go wrong, in the real window (WebKitGTK under Xvfb) with the real
Claude Code in the console and the scripted model server: what the person reads on the board is a
plain sentence with what to do, and no button offers a step that cannot be done."""

import json
import os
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
from test_vorn_journey import OPEN_ERROR, PAGE, VornWindowTest  # noqa: E402

CREDIT = ("Your credit balance is too low to access the Anthropic API. "
          "Please go to Plans & Billing to upgrade or purchase credits.")

# Reads the board every 100 ms and keeps what it showed whenever step 1's Start could be pressed.
WATCH_START = r"""
window.__startSeen = [];
clearInterval(window.__startWatch);
window.__startWatch = setInterval(() => {
  const v = document.getElementById('vornview');
  const c = v && !v.classList.contains('hidden') && v.querySelector('.vbCard');
  if (!c || c.dataset.kind !== 'describe') return;
  const b = [...c.querySelectorAll('.vbActions button')].find((x) => x.textContent.trim() === 'Start');
  if (b && !b.disabled && b.offsetParent !== null) window.__startSeen.push(v.innerText.slice(0, 300));
}, 100);
return 1;
"""

# Whether the board's button with these words can be pressed.
PRESS_READY = r"""
return [...document.querySelectorAll('#vornview button')].some((x) => x.textContent.trim() === arguments[0] && !x.disabled
  && x.offsetParent !== null);
"""


@unittest.skipUnless(claude_program(), "Claude Code is not installed under tests/claude (npm ci)")
class VornTrouble(VornWindowTest):

    def test_a_new_project_runs_its_first_step_once_and_says_when_claude_cannot_work(self):
        app = self.app
        if not app.run("return " + PAGE + ".commandBuilt('vorn_read')"):
            self.skipTest("the project board is not on in this build")
        parent = os.path.realpath(os.path.join(self.sandbox.root, "projects"))
        os.makedirs(parent)
        self.folder = os.path.join(parent, "garden-diary")

        # Claude's first step holds at its first tool call; the next answer is the service refusing.
        first_step = threading.Event()
        go_on = threading.Event()
        def held(_body):
            first_step.set()
            return go_on.wait(120)

        self.model.script(self.write(".vorn/status.json", {"step": "idea", "state": "working", "said": "Reading what you want."},
                                     when=held),
                          failure(CREDIT))
        self.start_dialog(parent, "Garden Diary", "A diary of what I plant and when")
        app.run(WATCH_START)
        self.press("Start", "#dlgVorn")
        self.sid = self.wait("const r = " + PAGE + ".P.state.sessions.find(s => s.name === 'Garden Diary'); return r && r.id;",
                             what="the project's session")
        try:
            self.assertTrue(first_step.wait(120), "Claude did not get to the first step")
            self.wait("return !!document.querySelector('#vornview .vbWork')", what="the board following Claude's work")
            seen = app.run("clearInterval(window.__startWatch); return window.__startSeen;")
            self.assertEqual(seen, [], "step 1's Start came back while the first step was on its way")
        finally:
            go_on.set()

        # The console shows the refusal; the board says it in plain words within 5 s, buttons back.
        self.assertTrue(self.wait_for_console("Credit"), "the console never showed the refusal")
        said = self.wait("const e = document.getElementById('vbClaudeFailed'); return e && e.innerText", timeout=5,
                         what="Claude's failure on the board")
        self.assertIn("no credit left", said)
        self.assertIn("press the button below again", said)
        self.wait("const b = document.querySelector('#vornview .vbCard [data-key=\"card:0\"]'); return b && !b.disabled",
                  timeout=5, what="the Start button back")
        self.assertFalse(app.run("return !!document.querySelector('#vornview .vbWork')"), "the board still shows Claude at work")
        words = self.board_words()
        self.assertNotIn("Credit balance", words, "the raw refusal shows outside Details")
        self.assert_plain(words)

        # Another try that goes through: the failure is gone from the board.
        self.model.script(text("Noted."))
        self.wait("const t = document.querySelector('#vornview .vbDescribe'); if (!t) return false;"
                  "t.value = 'A diary of my garden'; t.dispatchEvent(new Event('input')); return true;", what="the description box")
        self.press("Start")
        self.assertTrue(self.wait_for_console("Noted", timeout=120), "the second try did not reach Claude")
        self.wait("const b = document.querySelector('#vornview .vbCard [data-key=\"card:0\"]'); return b && !b.disabled",
                  timeout=60, what="the Start button after the second try")
        self.assertFalse(app.run("return !!document.getElementById('vbClaudeFailed')"), "the old failure outlived a turn that went through")

    def test_a_damaged_record_and_a_folder_gone_offer_no_step(self):
        # The first step writes a file, so it is one a person could take back.
        self.folder = os.path.join(os.path.realpath(self.sandbox.root), "elsewhere", "bird-log")
        self.model.script(self.write("docs/idea.md", "# Bird Log\n\nA list of the birds I see.\n", first=True),
                          text("The idea is written."))
        app = self.start_project("elsewhere", "bird-log", "Bird Log", "A list of the birds I see")
        harmless = {"Show what Claude is doing", "Close", "Ask Claude", "Something is wrong"}
        buttons = ("return [...document.querySelectorAll('#vornview button')].filter((b) => !b.disabled && b.offsetParent !== null)"
                   ".map((b) => b.textContent.trim())")

        self.wait("return !!document.getElementById('vbUndo')", what="the offer to undo the first step", timeout=60)
        for kind, spoil, title, left in [
            ("damaged", lambda: open(os.path.join(self.folder, ".vorn", "project.json"), "w").write('{"approved": {"idea": 1'),
             "This project's progress cannot be read", harmless),
            ("gone", lambda: os.rename(self.folder, self.folder + "-moved"),
             "The project folder is not there any more", harmless - {"Something is wrong", "Ask Claude"}),
        ]:
            with self.subTest(kind):
                spoil()
                self.wait("const c = document.querySelector('#vornview .vbCard');"
                          "return c && c.dataset.kind === arguments[0] && c.querySelector('h3').textContent === arguments[1]",
                          kind, title, what=f"the {kind} card")
                self.assertLessEqual(set(app.run(buttons)), left)
                self.assertFalse(app.run("return !!document.querySelector('#vornview .vbCard.describe, #vornview .vbCard .vbDescribe')"))
                self.assert_plain(self.board_words())

    def test_b_a_key_asked_on_the_board_stays_out_of_git_whatever_the_rules_said(self):
        app = self.start_project("keys", "weather-board", "Weather Board", "Today's weather for my town")
        # The project's rules keep .env out, then let it in again: git would save the key.
        ignore = os.path.join(self.folder, ".gitignore")
        with open(ignore, encoding="utf-8") as f:
            rules = f.read()
        with open(ignore, "w", encoding="utf-8") as f:
            f.write(rules + ("" if rules.endswith("\n") else "\n") + "!.env\n")
        with open(os.path.join(self.folder, ".vorn", "questions.json"), "w", encoding="utf-8") as f:
            json.dump({"step": "idea", "questions": [{"id": "q1", "ask": "Your weather service key?", "secret": "WEATHER_KEY"}]}, f)
        self.wait("const c = document.querySelector('#vornview .vbCard'); return c && c.dataset.kind === 'questions'",
                  what="the question on the board")
        self.model.script(text("Thanks, I have the key."))
        app.run("const i = document.querySelector('#vornview input[type=password]');"
                "i.value = 'wk-live-1234567890'; i.dispatchEvent(new Event('input')); return 1;")
        self.press("Send my answers")
        env = os.path.join(self.folder, ".env")
        deadline = time.time() + 30
        while time.time() < deadline and not os.path.exists(env):
            time.sleep(0.1)
        with open(env, encoding="utf-8") as f:
            self.assertIn("WEATHER_KEY=wk-live-1234567890", f.read())
        with open(ignore, encoding="utf-8") as f:
            self.assertTrue(f.read().endswith("!.env\n.env\n"))
        ignored = subprocess.run(["git", "check-ignore", "-q", "--no-index", "--", ".env"], cwd=self.folder)
        self.assertEqual(ignored.returncode, 0, "git would save the key with the project")
        self.assert_plain(self.board_words())

    def test_c_packages_that_do_not_download_are_told_in_plain_words(self):
        self.start_project("parts", "sock-drawer", "Sock Drawer", "Which socks I own")
        # The first task is built: an app whose one package cannot be fetched (npm told to use
        # only an empty cache, so it fails at once, with no network asked).
        f = self.folder
        url = f"http://127.0.0.1:{free_port()}"
        files = {
            "docs/idea.md": "# Sock Drawer\n\nWhich socks I own.\n",
            "docs/plan.md": "# Plan\n\n## Screens\n### The list\nEvery pair.\n",
            "roadmap.yaml": ("project: Sock Drawer\nphases:\n  - id: v1\n    name: First version\n    tasks:\n"
                             "      - {id: T1, title: The list, status: done, effort: 1, depends_on: []}\n"
                             "      - {id: T2, title: Colours, status: pending, effort: 1, depends_on: [T1]}\n"),
            "server.js": "require('sock-drawer-missing-part');\n",
            "package.json": json.dumps({"name": "sock-drawer", "private": True, "scripts": {"start": "node server.js"},
                                        "dependencies": {"sock-drawer-missing-part": "1.0.0"}}),
            ".npmrc": "offline=true\ncache=" + os.path.join(self.sandbox.root, "npm-empty-cache") + "\n",
            ".vorn/app.json": json.dumps({"start": "npm start", "url": url}),
        }
        self.built_first_task(files)

        self.press("Open it")
        said = self.wait(OPEN_ERROR, "The parts it needs did not download.", what="the packages that did not install", timeout=120)
        self.assertIn("sock-drawer-missing-part", said[1])
        self.assertNotIn("npm ERR!", said[1])
        self.assertIn("try again", said[0])
        self.shot("packages-not-downloaded")
        self.assert_plain(self.board_words())
        self.wait(PRESS_READY, "Open it", what="Open it offered again")
        self.assertFalse(os.path.isdir(os.path.join(f, "node_modules", "sock-drawer-missing-part")))

    def wait_for_console(self, words, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if words in self.app.buffer(self.sid):
                return True
            time.sleep(0.1)
        return False


if __name__ == "__main__":
    unittest.main()
