"""The vorn board end to end with the real Claude Code (pinned under tests/claude): the
scripted model server plays the plugin's part, writing the project files each step asks for,
while the board's commands go through bt-harness. A project is made, moves through idea, plan,
build, check and ship with the person's answers and approvals; the Node app Claude writes is
started, restarted on the newer version and stopped with its whole process tree (a helper it
started detached included); the safety scan finds the key the ship step planted, and undo
takes that newest step back."""

import json
import os
import subprocess
import sys
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stubs", "model-server"))

import btharness  # noqa: E402
from model_server import ModelServer, claude_env, claude_program, prepare_claude_home, text, tool_use  # noqa: E402
from test_vorn import SERVER, alive, app_tree, free_port, git, wait_until  # noqa: E402

PROGRAM = os.path.join(btharness.BUILD, "brambletide")
TAB = "vorn-tab-1"


@unittest.skipUnless(claude_program(), "Claude Code is not installed under tests/claude (npm ci)")
class VornWithClaudeCode(unittest.TestCase):
    def setUp(self):
        self.sandbox = btharness.Sandbox()
        self.model = ModelServer()
        self.h = btharness.Harness(self.sandbox, env=self.sandbox.env(APPIMAGE=PROGRAM))
        prepare_claude_home(self.sandbox.home, [])
        parent = os.path.join(self.sandbox.root, "work")
        os.makedirs(parent)
        self.folder = self.h.ok("vorn_create", {"parent": parent, "name": "Recipe Box", "model": "auto"})
        git(self.folder, "config", "user.name", "Test Person")
        git(self.folder, "config", "user.email", "test@example.com")
        self.flags = self.h.ok("vorn_flags", {"folder": self.folder})
        self.count = 0

    def tearDown(self):
        self.h.close()
        self.model.close()
        self.sandbox.close()

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def turn_opened(self, _body):
        """Holds the model's first tool call until the step's turn is recorded."""
        turns = os.path.join(self.sandbox.data, "turns", TAB + ".json")
        btharness.wait_for_text(turns, lambda t: '"after":null' in t, timeout=60)
        return True

    def write(self, rel, content, first=False):
        body = content if isinstance(content, str) else json.dumps(content)
        return tool_use("Write", {"file_path": self.path(rel), "content": body}, when=self.turn_opened if first else None)

    def commit(self, message):
        return tool_use("Bash", {"command": f"git add -A && git commit -q -m '{message}'", "description": "save"})

    def step(self, prompt, *replies):
        """Types a step as the board does and waits until its turn is closed."""
        self.model.script(*replies, text("Done."))
        session = str(uuid.uuid4())
        hooks = os.path.join(self.sandbox.data, "session-hooks.json")
        r = subprocess.run([claude_program(), "-p", prompt, *self.flags, "--session-id", session, "--settings", hooks,
                            "--permission-mode", "acceptEdits", "--allowedTools", "Bash"],
                           cwd=self.folder, env=claude_env(self.model, self.sandbox.home, base=self.sandbox.env(), BRAMBLETIDE_TAB=TAB),
                           capture_output=True, text=True, timeout=240)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.h.next_event("hook-event", timeout=60, where=lambda m: m["payload"].get("hook_event_name") == "SessionEnd"
                          and m["payload"].get("session_id") == session)
        self.count += 1
        steps = wait_until(lambda: (lambda s: s if len(s) == self.count and s[-1]["label"] == prompt and s[-1]["ended"] else None)(
            self.h.ok("vorn_steps", {"session": TAB})), timeout=60)
        self.assertTrue(steps, f"no finished step for {prompt}")
        return self.h.ok("vorn_read", {"folder": self.folder})

    def test_five_steps_app_scan_and_undo(self):
        asking = {"step": "idea", "state": "asking", "said": "A few questions first."}
        questions = {"step": "idea", "questions": [
            {"id": "q1", "ask": "Who will use it?", "options": ["Just me (recommended)", "My family"], "multi": False, "answer": None}]}
        board = self.step("/vorn:idea a recipe box for my family",
                          self.write(".vorn/questions.json", questions, first=True), self.write(".vorn/status.json", asking))
        self.assertEqual(board["status"]["state"], "asking")
        self.assertEqual(board["questions"]["questions"][0]["ask"], "Who will use it?")
        self.assertIsNone(self.h.ok("vorn_answer", {"folder": self.folder, "answers": {"q1": "My family"}}))
        with open(self.path(".vorn", "questions.json")) as f:
            self.assertEqual(json.load(f)["questions"][0]["answer"], "My family")

        idea = "# Recipe Box\n\nA place for the family's recipes.\n\n## Who it is for\nMy family.\n"
        board = self.step("/vorn:idea a recipe box for my family",
                          self.write("docs/idea.md", idea, first=True),
                          tool_use("Bash", {"command": "rm .vorn/questions.json", "description": "done with answers"}),
                          self.write(".vorn/status.json", {"step": "idea", "state": "done", "said": "The idea is written."}),
                          self.commit("Idea: recipe box"))
        self.assertEqual(board["idea"]["text"], idea)
        self.assertIsNone(board["questions"])
        self.assertIsNone(self.h.ok("vorn_approve", {"folder": self.folder, "what": "idea"}))

        port = free_port()
        roadmap = ("project: Recipe Box\ntagline: Family recipes\nphases:\n  - id: v1\n    name: First version\n    tasks:\n"
                   "      - {id: T1, title: Skeleton, status: pending, effort: 1, depends_on: [], see: Open it}\n"
                   "      - {id: T2, title: Notes, status: pending, effort: 1, depends_on: [T1], see: Read the notes}\n")
        board = self.step("/vorn:plan",
                          self.write("docs/plan.md", "# Plan\n\n## Screens\nOne.\n", first=True),
                          self.write("roadmap.yaml", roadmap),
                          self.write(".vorn/status.json", {"step": "plan", "state": "done", "said": "The plan is ready."}),
                          self.commit("Plan: first version"))
        self.assertEqual([t["id"] for t in board["roadmap"]["tasks"]], ["T1", "T2"])
        self.assertIsNone(self.h.ok("vorn_approve", {"folder": self.folder, "what": "plan"}))
        self.assertGreaterEqual(board["project"]["approved"]["idea"], board["idea"]["at"])

        server = SERVER.replace("PORT", str(port))
        url = f"http://localhost:{port}"
        self.step("/vorn:build T1",
                  self.write("server.js", server, first=True),
                  self.write("package.json", {"name": "recipe-box", "scripts": {"start": "node server.js"}}),
                  self.write(".vorn/app.json", {"check": "node --check server.js", "url": url}),
                  self.write(".vorn/status.json", {"step": "build", "state": "done", "said": "It opens.", "task": "T1", "see": "Open it"}),
                  self.commit("T1: Skeleton"))
        self.assertEqual(self.h.ok("vorn_open", {"folder": self.folder}, timeout=120), {"url": url})
        first, first_tree = app_tree(self.h, self.folder)
        self.assertTrue(alive(first))

        board = self.step("/vorn:build T2",
                          self.write("notes.html", "<p>notes</p>\n", first=True),
                          self.write(".vorn/status.json", {"step": "build", "state": "done", "said": "Notes.", "task": "T2"}),
                          self.commit("T2: Notes"))
        # That board read saw the newer version and started it again.
        second, second_tree = app_tree(self.h, self.folder, pid_file_text=f"{first}\n")
        self.assertIsNotNone(second)
        self.assertTrue(wait_until(lambda: not any(alive(p) for p in first_tree)), [p for p in first_tree if alive(p)])
        self.assertTrue(wait_until(lambda: self.h.ok("vorn_read", {"folder": self.folder})["running"] == url, timeout=60))

        check = {"items": [{"name": "It opens", "ok": True, "plain": "It opened.", "needs_you": False}],
                 "open": {"how": "url", "what": url}, "said": "It works."}
        board = self.step("/vorn:check", self.write(".vorn/check.json", check, first=True),
                          self.write(".vorn/status.json", {"step": "check", "state": "done", "said": "It works."}))
        self.assertEqual(board["check"]["items"][0]["ok"], True)
        self.assertIsNone(self.h.ok("vorn_approve", {"folder": self.folder, "what": "check"}))

        ship = {"findings": [], "ok": ["No secrets"], "where": [], "said": "Safe."}
        self.step("/vorn:ship", self.write("config.js", "const key = 'AKIAABCDEFGHIJKLMNOP';\n", first=True),
                  self.write(".vorn/ship.json", ship),
                  self.write(".vorn/status.json", {"step": "ship", "state": "done", "said": "Safe."}))
        self.assertEqual([f["id"] for f in self.h.ok("vorn_scan", {"folder": self.folder})], ["now:an AWS key:config.js"])

        steps = self.h.ok("vorn_steps", {"session": TAB})
        self.assertEqual([s["label"] for s in steps], ["/vorn:idea a recipe box for my family"] * 2
                         + ["/vorn:plan", "/vorn:build T1", "/vorn:build T2", "/vorn:check", "/vorn:ship"])
        self.assertEqual(self.h.ok("vorn_undo", {"session": TAB, "folder": self.folder}), "/vorn:ship")
        self.assertFalse(os.path.exists(self.path("config.js")))
        self.assertEqual(self.h.ok("vorn_scan", {"folder": self.folder}), [])
        self.assertTrue(self.h.ok("vorn_steps", {"session": TAB})[-1]["undone"])
        self.assertEqual(self.h.ok("vorn_history", {"folder": self.folder})[0]["text"], "Undo: /vorn:ship")

        self.assertTrue(self.h.ok("vorn_stop", {"folder": self.folder}))
        self.assertTrue(wait_until(lambda: not any(alive(p) for p in second_tree)), [p for p in second_tree if alive(p)])


if __name__ == "__main__":
    unittest.main()
