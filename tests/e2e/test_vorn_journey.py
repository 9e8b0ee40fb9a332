"""A person's whole road through a vorn project in the real window (WebKitGTK under Xvfb), with
the real Claude Code in the console and the scripted model server playing the plugin's part:
New session, Vorn mode, the readiness box says the computer is ready, the folder is chosen with
the picker and the project is started; Claude's question is answered on the board, the idea and
the plan are approved, the build is followed while Claude works, the result is opened and the
step is undone. Only the board and the dialog are used, and a screenshot is saved at each step
(BT_SCREENSHOTS, else build/screenshots/vorn-journey)."""

import glob
import json
import os
import re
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
from model_server import ModelServer, claude_program, text, tool_use  # noqa: E402
from test_vorn import free_port, wait_until  # noqa: E402

PAGE = "window.__bt_page"
SHOTS = os.environ.get("BT_SCREENSHOTS") or os.path.join(HERE, "..", "..", "build", "screenshots", "vorn-journey")

# The folder picker and the desktop opener are outside the page: the person's choice of folder is
# answered here, and the addresses handed to the opener are kept.
TAP = r"""
window.__opened = [];
window.__bt_shell_tap = (op, args, real) => {
  if (op === 'dialog:open') return Promise.resolve(window.__pick || null);
  if (op === 'opener:open_url') { window.__opened.push(args.url); return Promise.resolve(null); }
  return real();
};
window.__pick = arguments[0];
return 1;
"""

# Presses the enabled button of the board (or of an open dialog) whose words are these.
PRESS = r"""
const scope = document.querySelector(arguments[1] || '#vornview');
const b = scope && [...scope.querySelectorAll('button')].find((x) => x.textContent.trim() === arguments[0] && !x.disabled
  && x.offsetParent !== null);
if (!b) return false;
b.click();
return true;
"""

# Words that only a programmer needs; the person's screens show none of them.
PROGRAMMER_WORDS = ["npm", "commit", "repository", "terminal", "json", "yaml", "/vorn:", "stdout", "localhost:", "syntaxerror",
                    "package-manager"]
# A count of one with a plural noun ("1 tasks", "1 replies"): the board says "1 task".
ONE_WITH_PLURAL = re.compile(r"(?<![\d.,])1 (?!(?:of|is|was|has|its|this|does|as|us|yes)\b)[a-z]+s\b")


# The open error's plain words (Details closed) and what is behind Details, once its words begin
# with the given start; read in one go, as the board may draw again at any time.
OPEN_ERROR = """
const e = document.querySelector('#vornview .vbOpenErr');
const d = e && e.querySelector('details');
if (!d) return null;
d.open = false;
const plain = e.innerText;
if (!plain.startsWith(arguments[0])) return null;
d.open = true;
const behind = d.innerText;
d.open = false;
return [plain, behind];
"""


def fetch(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return r.read().decode()
    except OSError:
        return None


def git(folder, *args):
    return subprocess.run(["git", *args], cwd=folder, capture_output=True, text=True, check=True).stdout


class VornWindowTest(WindowTest):
    """The real window with Claude Code on the path, the scripted model server and the board's helpers."""
    MODEL = ModelServer

    @classmethod
    def prepare(cls):
        claude_on_path(cls.sandbox.home)
        # Claude commits each step and undo commits too: git needs to know who they are.
        with open(os.path.join(cls.sandbox.home, ".gitconfig"), "w") as f:
            f.write("[user]\n\tname = Test Person\n\temail = test@example.com\n")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.addClassCleanup(cls.stop_the_app)

    @classmethod
    def stop_the_app(cls):
        # Before the program closes: the project's app runs in a process group of its own.
        folder = getattr(cls, "folder", None)
        if cls.app and folder:
            cls.app.driver.invoke("vorn_stop", {"folder": folder})

    # ---- helpers ------------------------------------------------------------------------------

    def shot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        with open(os.path.join(SHOTS, name + ".png"), "wb") as f:
            f.write(self.app.driver.screenshot_png())

    def console_tail(self):
        sid = getattr(self, "sid", None)
        return self.app.buffer(sid)[-3000:] if sid else ""

    def what_it_showed(self):
        """The board's words, the app's own log and the program's vorn lines, for a failure."""
        parts = []
        try:
            parts.append("--- board ---\n" + (self.app.run("const v = document.getElementById('vornview'); return v ? v.innerText : ''") or "")[:2000])
        except Exception as e:  # the window itself may be what failed
            parts.append(f"--- board unreadable: {e}")
        folder = getattr(self, "folder", None)
        log = os.path.join(folder, ".vorn", "app.log") if folder else None
        if log and os.path.exists(log):
            with open(log, encoding="utf-8", errors="replace") as f:
                parts.append("--- app log ---\n" + f.read()[-2000:])
        parts.append("--- program ---\n" + "\n".join(l for l in self.sandbox.log_text().splitlines() if "vorn" in l)[-2000:])
        return "\n".join(parts)

    def wait(self, script, *args, timeout=60, what=None):
        try:
            return self.app.wait(script, *args, timeout=timeout, what=what)
        except AssertionError as e:
            raise AssertionError(f"{e}\n--- console ---\n{self.console_tail()}\n{self.what_it_showed()}") from None

    def press(self, label, scope="#vornview", timeout=60):
        self.wait(PRESS, label, scope, timeout=timeout, what=f"the button {label!r}")

    def card(self, kind, title, timeout=180):
        """Waits until the board's card is of this kind with this title and Claude is done."""
        self.wait("const s = " + PAGE + ".P.state.sessions.find(x => x.id === arguments[2]);"
                  "if (!s || s.status === 'working' || s.status === 'starting') return null;"
                  "const c = document.querySelector('#vornview .vbCard');"
                  "return c && c.dataset.kind === arguments[0] && c.querySelector('h3').textContent === arguments[1];",
                  kind, title, self.sid, timeout=timeout, what=f"the {kind} card {title!r}")

    def answer_of(self, qid):
        try:
            with open(os.path.join(self.folder, ".vorn", "questions.json"), encoding="utf-8") as f:
                return {q["id"]: q["answer"] for q in json.load(f)["questions"]}.get(qid)
        except (OSError, ValueError, KeyError):
            return None

    def screen_words(self):
        """What the person reads: the board, or the open dialog."""
        return self.app.run("const d = document.querySelector('dialog[open]');"
                            "return (d || document.getElementById('vornview')).innerText;")

    def assert_plain(self, words):
        # The one file name the board names on purpose: where the task list lives, for the
        # day the person opens the project without this program.
        low = words.lower().replace("(the file roadmap.yaml in your project)", "")
        self.assertFalse([w for w in PROGRAMMER_WORDS if w in low], words)
        self.assertFalse(ONE_WITH_PLURAL.findall(low), words)

    def turn_opened(self, _body):
        """Holds the model's first tool call of a step until the window's turn is recorded, so that
        the step's files are counted for it."""
        deadline = time.time() + 60
        while time.time() < deadline:
            for path in glob.glob(os.path.join(self.sandbox.data, "turns", "*.json")):
                with open(path, encoding="utf-8") as f:
                    if '"after":null' in f.read():
                        return True
            time.sleep(0.05)
        return True

    def write(self, rel, content, first=False, when=None):
        body = content if isinstance(content, str) else json.dumps(content, indent=2)
        return tool_use("Write", {"file_path": os.path.join(self.folder, rel), "content": body},
                        when=self.turn_opened if first else when)

    def commit(self, message):
        return tool_use("Bash", {"command": f"git add -A && git commit -q -m '{message}'", "description": "Save this version"})

    def start_dialog(self, parent, name, what):
        """New session, Vorn mode: the dialog is filled in and its folder chosen, ready for Start."""
        app = self.app
        app.click("btnNew")
        self.wait("return document.getElementById('dlgNew').open", what="the new-session dialog")
        self.press("Vorn mode", "#dlgNew")
        self.wait("return document.getElementById('dlgVorn').open && !document.getElementById('dlgNew').open", what="the project dialog")
        app.run("const set = (id, v) => { const e = document.getElementById(id); e.value = v; e.dispatchEvent(new Event('input')); };"
                "set('vornWhat', arguments[0]); set('vornName', arguments[1]); return 1;", what, name)
        app.run(TAP, parent)
        self.press("Browse…", "#dlgVorn")
        self.wait("return document.getElementById('vornWhere').textContent.startsWith('It will be made in')", what="the place line")

    def board_words(self):
        """The board as the person reads it, every Details closed."""
        return self.app.run("for (const d of document.querySelectorAll('#vornview details')) d.open = false;"
                            "return document.getElementById('vornview').innerText;")

    def wait_card_ready(self, timeout=120):
        """Until the card's first button can be pressed (Claude is done)."""
        self.wait("const b = document.querySelector('#vornview .vbCard [data-key=\"card:0\"]'); return b && !b.disabled",
                  timeout=timeout, what="the card's first button ready")

    def start_project(self, where, folder, name, what):
        """A new project made through the dialog, once Claude is done with its first prompt."""
        if not self.app.run("return " + PAGE + ".commandBuilt('vorn_read')"):
            self.skipTest("the project board is not on in this build")
        parent = os.path.realpath(os.path.join(self.sandbox.root, where))
        os.makedirs(parent)
        self.folder = os.path.join(parent, folder)
        # Kept for the class's clean-up, which stops the project's app.
        type(self).folder = self.folder
        self.start_dialog(parent, name, what)
        self.press("Start", "#dlgVorn")
        self.sid = self.wait("const r = " + PAGE + ".P.state.sessions.find(s => s.name === arguments[0]); return r && r.id;",
                             name, what="the project's session")
        self.wait_card_ready()
        return self.app

    def built_first_task(self, files):
        """The project as it is after its first task was built: these files written (paths
        relative to the project), the idea and the plan approved, the build card shown. Answers
        the project's record."""
        for rel, body in files.items():
            os.makedirs(os.path.dirname(os.path.join(self.folder, rel)), exist_ok=True)
            with open(os.path.join(self.folder, rel), "w", encoding="utf-8") as out:
                out.write(body)
        record = os.path.join(self.folder, ".vorn", "project.json")
        with open(record, encoding="utf-8") as src:
            project = json.load(src)
        now = int(time.time() * 1000) + 1000
        project["approved"] = {"idea": now, "plan": now}
        with open(record, "w", encoding="utf-8") as out:
            json.dump(project, out)
        self.wait("const c = document.querySelector('#vornview .vbCard'); return c && c.dataset.kind === 'build'",
                  what="the build card")
        return project


@unittest.skipUnless(claude_program(), "Claude Code is not installed under tests/claude (npm ci)")
class VornJourney(VornWindowTest):

    # ---- the journey --------------------------------------------------------------------------

    def test_a_project_from_the_first_sentence_to_undo(self):
        app = self.app
        if not app.run("return " + PAGE + ".commandBuilt('vorn_read')"):
            self.skipTest("the project board is not on in this build")
        app.driver.s("POST", "/window/rect", {"width": 1320, "height": 900})
        parent = os.path.realpath(os.path.join(self.sandbox.root, "projects"))
        os.makedirs(parent)
        type(self).folder = self.folder = os.path.join(parent, "recipe-box")
        app.run(TAP, parent)

        # New session, Vorn mode: the readiness box finds Claude Code, git and Node.
        app.click("btnNew")
        self.wait("return document.getElementById('dlgNew').open", what="the new-session dialog")
        self.press("Vorn mode", "#dlgNew")
        self.wait("return document.getElementById('dlgVorn').open && !document.getElementById('dlgNew').open", what="the project dialog")
        ready = self.wait("const b = document.getElementById('vornReady'); return b.dataset.state === 'ready' && b.innerText",
                          what="the ready sentence", timeout=90)
        self.assertEqual(ready.strip(), "Ready: Claude Code, git and Node are here, and Claude is logged in.")
        self.assertFalse(app.run("return document.getElementById('vornGo').disabled"))
        self.assertEqual(app.run("return document.activeElement.id"), "vornWhat")
        self.assertEqual(app.run("return document.getElementById('vornWhere').textContent"), "Choose a folder to keep it in.")

        # Start without a description says what is missing; then the person fills it in.
        self.press("Start", "#dlgVorn")
        self.assertEqual(app.run("return document.getElementById('vornErr').textContent"),
                         "Say in a sentence or two what you want to make.")
        app.run("const set = (id, v) => { const e = document.getElementById(id); e.value = v; e.dispatchEvent(new Event('input')); };"
                "set('vornWhat', 'A recipe box for my family, with photos'); set('vornName', 'Recipe Box'); return 1;")
        self.assertEqual(app.run("return document.getElementById('vornErr').textContent"), "", "the sentence outlived its cause")
        self.press("Browse…", "#dlgVorn")
        where = self.wait("const t = document.getElementById('vornWhere').textContent; return t.startsWith('It will be made in') && t",
                          what="the place line")
        self.assertEqual(where, "It will be made in " + self.folder)
        self.assert_plain(self.screen_words())
        self.shot("1-new-project")

        # Claude's first turn: a question for the person.
        questions = {"step": "idea", "questions": [
            {"id": "q1", "ask": "Who will use it?", "options": ["Just me (recommended)", "My family"], "multi": False, "answer": None}]}
        self.model.script(self.write(".vorn/questions.json", questions, first=True),
                          self.write(".vorn/status.json", {"step": "idea", "state": "asking", "said": "A few questions first."}),
                          text("Questions are on the board."))
        self.press("Start", "#dlgVorn")
        self.sid = self.wait("const r = " + PAGE + ".P.state.sessions.find(s => s.name === 'Recipe Box'); return r && r.id;",
                             what="the project's session")
        self.assertEqual(app.run("return " + PAGE + ".P.state.roots"), [parent])
        self.card("questions", "A few questions first")
        self.assertIn("Who will use it?", self.screen_words())
        self.assert_plain(self.screen_words())
        self.shot("2-question")

        # The person picks an answer and sends it; Claude writes the idea.
        idea = ("# Recipe Box\n\nA place where the family keeps its recipes, with photos.\n\n## Who it is for\n- My family\n\n"
                "## What it must do first\n- Add a recipe with a photo\n- Find a recipe by name\n")
        self.model.script(self.write("docs/idea.md", idea, first=True),
                          self.write(".vorn/status.json", {"step": "idea", "state": "done", "said": "Here is the idea. Is it right?"}),
                          self.commit("Idea: recipe box"), text("The idea is written."))
        self.wait("const b = [...document.querySelectorAll('#vornview .vbQ .chip')].find(x => x.textContent === 'My family');"
                  "if (!b) return false; b.click(); return true;", what="the answer chip")
        self.press("Send my answers")
        self.assertTrue(wait_until(lambda: self.answer_of("q1") == "My family", 60), "the answer was not stored")
        self.card("idea", "Is this what you want?")
        self.assertIn("Add a recipe with a photo", self.screen_words())
        self.assert_plain(self.screen_words())
        self.shot("3-idea")

        # Approving the idea makes the plan.
        port = free_port()
        url = f"http://127.0.0.1:{port}"
        roadmap = ("project: Recipe Box\ntagline: Family recipes\nphases:\n  - id: v1\n    name: First version\n    tasks:\n"
                   "      - {id: T1, title: The first page, status: pending, effort: 1, depends_on: [], see: Open it}\n"
                   "      - {id: T2, title: Photos, status: pending, effort: 2, depends_on: [T1], see: Add a photo}\n")
        plan = "# Plan\n\n## Screens\n### The list\nEvery recipe by name.\n\n## Tools we use\nA small web page.\n"
        self.model.script(self.write("docs/plan.md", plan, first=True), self.write("roadmap.yaml", roadmap),
                          self.write(".vorn/status.json", {"step": "plan", "state": "done", "said": "The plan is ready for you."}),
                          self.commit("Plan: first version"), text("The plan is written."))
        self.press("Yes, make the plan")
        self.card("plan", "The plan: does it look right?")
        self.assertIn("The first page", self.screen_words())
        self.shot("4-plan")

        # Approving the plan builds the first task; the board follows Claude while it works.
        building = threading.Event()
        go_on = threading.Event()

        def held(_body):
            building.set()
            return go_on.wait(120)

        server = f"require('http').createServer((q, r) => r.end('recipes')).listen({port}, '127.0.0.1');\n"
        done_roadmap = roadmap.replace("title: The first page, status: pending", "title: The first page, status: done")
        self.model.script(self.write("server.js", server, first=True),
                          self.write("package.json", {"name": "recipe-box", "private": True, "scripts": {"start": "node server.js"}}),
                          self.write(".vorn/app.json", {"start": "npm start", "check": "node --check server.js", "url": url}, when=held),
                          self.write("roadmap.yaml", done_roadmap),
                          self.write(".vorn/status.json", {"step": "build", "state": "done", "said": "The first page opens.",
                                                           "task": "T1", "see": "Open it"}),
                          self.commit("T1: The first page"), text("T1 is built."))
        self.press("Yes, start building")
        try:
            self.assertTrue(building.wait(120), "Claude did not get to the build")
            chain = self.wait("const w = document.querySelector('#vornview .vbWork'); return w && w.innerText.includes(arguments[0]) && w.innerText",
                              "Writing the project's settings", what="the build's steps on the board")
            self.assertIn("Writing server.js", chain)
            self.assert_plain(self.app.run("return document.querySelector('#vornview .vbWork').innerText").replace("server.js", ""))
            self.shot("5-building")
        finally:
            go_on.set()
        self.card("build", "Next: Photos")
        self.assertEqual(git(self.folder, "log", "-1", "--format=%s").strip(), "T1: The first page")
        # The step's files are taken in when Claude stops, a moment after the board shows its
        # card: the app is broken below only once they are, or the break would count as the
        # step's own and the undo would leave it as changed since.
        def step_ended():
            steps = self.app.driver.invoke("vorn_steps", {"session": self.sid}).get("ok") or []
            return bool(steps) and steps[-1]["ended"] is not None
        self.assertTrue(wait_until(step_ended, 60), "the build step was never recorded as ended")

        # A broken app: the board says it did not start in plain words, the error behind Details.
        server_path = os.path.join(self.folder, "server.js")
        with open(server_path, "w", encoding="utf-8") as f:
            f.write("const x = ;\n" + server)
        try:
            self.press("Open it")
            said = self.wait(OPEN_ERROR, "It did not start: something in what Claude made is not right yet.",
                             what="the app that did not start", timeout=120)
            self.assertIn("SyntaxError", said[1])
            self.assert_plain(said[0])
        finally:
            with open(server_path, "w", encoding="utf-8") as f:
                f.write(server)

        # Another program holds the app's address: Open it says so and hands nothing over.
        other = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1"], cwd=self.sandbox.root,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_until(lambda: fetch(url) is not None, 60), "the other program did not answer")
            self.press("Open it")
            taken = self.wait("const e = document.querySelector('#vornview .vbOpenErr');"
                              "return e && !e.innerText.startsWith('It did not start') && e.firstChild.textContent",
                              what="the address taken by another program", timeout=120)
            self.assertTrue(taken.startswith("Another program on this computer already uses your app's address"), taken)
            self.assertFalse(app.run("return window.__opened.includes(arguments[0])", url), "the other program's page was handed over")
            self.assert_plain(app.run("const e = document.querySelector('#vornview .vbOpenErr');"
                                      "for (const d of e.querySelectorAll('details')) d.open = false; return e.innerText;"))
        finally:
            other.kill()
            other.wait()

        # Open it: the app starts and its address goes to the browser.
        self.assertTrue(wait_until(lambda: fetch(url) is None, 30), "the other program still answers")
        self.press("Open it")
        self.wait("return window.__opened.includes(arguments[0])", url, what="the address handed to the browser", timeout=120)
        self.assertEqual(wait_until(lambda: fetch(url), 60), "recipes")
        self.wait("const r = document.querySelector('#vornview .vbRun'); return r && r.innerText.includes(arguments[0])", url,
                  what="the running app on the board")
        self.shot("6-opened")

        # Undo the last step: its files go back, the board shows the task again.
        self.press("Undo the last step")
        asked = self.wait("const a = document.querySelector('#vornview .vbUndoAsk p'); return a && a.textContent", what="the undo question")
        # Claude wrote five files in the step; the board's launcher (How to see it) counts as one
        # of the step's files too when the board made it before the step ended, which depends
        # on when the board read the step's files.
        launchers = len(glob.glob(os.path.join(self.folder, "open-*.sh")))
        self.assertTrue(any(asked.startswith(f"Undo Build T1? The {n} files it changed go back") for n in {5, 5 + launchers}), asked)
        self.shot("7-undo")
        self.press("Undo it")
        note = self.wait("const b = document.getElementById('banner'); return b && b.innerText.startsWith('Undone:') && b.innerText",
                         what="the undo note")
        # The launcher, when the board wrote it again after the step, is left as it is; every
        # file Claude wrote goes back (server.js below).
        undone = {"Undone: Build T1"} | ({"Undone: Build T1 (1 file changed since was left as it is)"} if launchers else set())
        self.assertIn(note.strip(), undone)
        self.card("build", "Next: The first page")
        self.assertFalse(os.path.exists(os.path.join(self.folder, "server.js")))
        self.assertTrue(git(self.folder, "log", "-1", "--format=%s").startswith("Undo: "))
        # What the app needs went back with the step: the app is stopped and the board says so.
        stopped = self.wait("const e = document.getElementById('vbAppStopped');"
                            "return e && !document.querySelector('#vornview .vbRun') && e.firstChild.textContent",
                            what="the board saying the app was stopped", timeout=90)
        self.assertTrue(stopped.startswith("Your app was stopped: the version after the last change could not start."), stopped)
        self.assertIsNone(fetch(url), "the undone step's app still answers")
        self.assert_plain(self.screen_words())
        self.shot("8-undone")

        # A second project of the same name in the same place: the dialog comes back with why.
        app.click("btnNew")
        self.press("Vorn mode", "#dlgNew")
        self.wait("return document.getElementById('vornReady').dataset.state === 'ready'", what="the ready box again", timeout=90)
        self.assertEqual(app.run("return document.getElementById('vornParent').value"), parent)
        app.run("const set = (id, v) => { const e = document.getElementById(id); e.value = v; e.dispatchEvent(new Event('input')); };"
                "set('vornWhat', 'Another recipe box'); set('vornName', 'Recipe box'); return 1;")
        self.press("Start", "#dlgVorn")
        said = self.wait("const d = document.getElementById('dlgVorn'); const e = document.getElementById('vornErr');"
                         "return d.open && e.textContent", what="the dialog open again with the error")
        self.assertEqual(said, self.folder + " already exists and is not empty.")
        self.assertEqual(app.run("return document.getElementById('vornWhat').value"), "Another recipe box")
        self.assertEqual(app.run("return " + PAGE + ".P.state.sessions.length"), 1)
        self.press("Cancel", "#dlgVorn")


if __name__ == "__main__":
    unittest.main()
