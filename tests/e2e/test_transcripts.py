"""Reading Claude Code's own transcripts through bt-harness: the real Claude Code (pinned under
tests/claude) writes them against the scripted model server; the transcript commands answer
what they hold. Generated files cover the sizes and damage the real program seldom writes."""

import base64
import json
import os
import shutil
import subprocess
import sys
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stubs", "model-server"))

import btharness  # noqa: E402
from btwindow import WindowTest, claude_on_path  # noqa: E402
from model_server import ModelServer, claude_env, claude_program, prepare_claude_home, reply, text, tool_use  # noqa: E402

DOT_PNG = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")


def transcript_of(home, session):
    projects = os.path.join(home, ".claude", "projects")
    for folder in os.listdir(projects):
        path = os.path.join(projects, folder, session + ".jsonl")
        if os.path.exists(path):
            return path
    raise AssertionError("no transcript for " + session)


def cut_after(path, new_path, marker):
    """A copy of the transcript up to and including the first line holding `marker`: the file
    as it was while Claude Code waited at that line."""
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            out.append(line)
            if marker in line:
                break
    with open(new_path, "w", encoding="utf-8") as f:
        f.writelines(out)


@unittest.skipUnless(claude_program(), "Claude Code is not installed under tests/claude (npm ci)")
class RealTranscripts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sandbox = btharness.Sandbox()
        cls.home = cls.sandbox.home
        # Project folder names stand for paths only when each folder name uses one kind of
        # separator; the sandbox's random name may mix them, so the project lives beside it.
        cls.outer = os.path.realpath(os.path.join(os.path.dirname(cls.sandbox.root), "bttr" + uuid.uuid4().hex))
        cls.project = os.path.join(cls.outer, "my-project")
        os.makedirs(cls.project)
        with open(os.path.join(cls.project, "dot.png"), "wb") as f:
            f.write(DOT_PNG)
        prepare_claude_home(cls.home, [cls.project])
        cls.model = ModelServer()
        p = cls.project
        cls.model.script(
            tool_use("Write", {"file_path": os.path.join(p, "notes.txt"), "content": "pelican\n"}),
            tool_use("Edit", {"file_path": os.path.join(p, "notes.txt"), "old_string": "pelican", "new_string": "pelican pie"}),
            tool_use("Bash", {"command": "echo pelican-ok", "description": "Say it"}),
            tool_use("Bash", {"command": "python3 -m pytest --version || true", "description": "Tests"}),
            tool_use("Read", {"file_path": os.path.join(p, "dot.png")}),
            # In the foreground: a subagent left in the background asks the model beside the main
            # conversation, and under load it takes the main conversation's scripted replies.
            tool_use("Task", {"description": "Look around", "prompt": "look", "subagent_type": "general-purpose",
                              "run_in_background": False}),
            text("The subagent looked."),
            tool_use("AskUserQuestion", {"questions": [{"header": "Color", "question": "Which color?", "multiSelect": False,
                                                        "options": [{"label": "Red", "description": "warm"},
                                                                    {"label": "Blue", "description": "cool"}]}]}),
            tool_use("ExitPlanMode", {"plan": "## Plan\n1. bake the pelican pie"}),
            text("## Finished **pelican** work\nThe `notes` are written."),
        )
        cls.session = str(uuid.uuid4())
        r = subprocess.run([claude_program(), "-p", "Remember the pelican, please", "--session-id", cls.session,
                            "--permission-mode", "acceptEdits", "--allowedTools", "Bash,Read,Write,Edit,Task"],
                           cwd=p, env=claude_env(cls.model, cls.home, base=cls.sandbox.env()),
                           capture_output=True, text=True, timeout=240)
        assert r.returncode == 0, r.stderr
        # Every scripted reply reached the conversation it was written for.
        assert cls.model.pending() == 0 and "Finished **pelican** work" in r.stdout, (r.stdout, r.stderr)
        cls.model.script(text("A second, older answer about otters."))
        cls.other = str(uuid.uuid4())
        r = subprocess.run([claude_program(), "-p", "Tell me about otters", "--session-id", cls.other],
                           cwd=p, env=claude_env(cls.model, cls.home, base=cls.sandbox.env()),
                           capture_output=True, text=True, timeout=240)
        assert r.returncode == 0, r.stderr
        cls.path = transcript_of(cls.home, cls.session)
        # The first session is the newer one.
        old = time.time() - 3600
        os.utime(transcript_of(cls.home, cls.other), (old, old))
        cls.harness = btharness.Harness(cls.sandbox)

    @classmethod
    def tearDownClass(cls):
        cls.harness.close()
        cls.model.close()
        cls.sandbox.close()
        shutil.rmtree(cls.outer, ignore_errors=True)

    def test_past_sessions_and_project_folders(self):
        sessions = self.harness.ok("past_sessions", {"limit": 400})
        self.assertEqual([s["id"] for s in sessions], [self.session, self.other])
        first = sessions[0]
        self.assertEqual(list(first), ["id", "cwd", "title", "first_prompt", "modified_ms", "size"])
        self.assertEqual(first["cwd"], self.project)
        self.assertEqual(first["first_prompt"], "Remember the pelican, please")
        self.assertEqual(first["size"], os.path.getsize(self.path))
        self.assertEqual(self.harness.ok("past_sessions", {"limit": 1})[0]["id"], self.session)
        self.assertEqual(self.harness.ok("project_folders"), [self.project])
        answer = self.harness.call("past_sessions", {"limit": -1})
        self.assertIn("invalid args `limit` for command `past_sessions`", answer["err"])

    def test_digest_of_the_latest_turn(self):
        d = self.harness.ok("session_digest", {"session": self.session})
        self.assertEqual(list(d), ["tasks", "agents", "walk", "permission_mode", "images", "shells"])
        walk = d["walk"]
        self.assertEqual(walk["prompt"], "Remember the pelican, please")
        self.assertEqual(walk["files"], [{"path": os.path.join(self.project, "notes.txt"), "edits": 2, "created": True}])
        self.assertEqual([c["command"] for c in walk["commands"]], ["echo pelican-ok", "python3 -m pytest --version || true"])
        self.assertTrue(all(not c["pending"] and c["ok"] for c in walk["commands"]))
        self.assertEqual(walk["tests_run"], 1)
        self.assertGreaterEqual(walk["tool_calls"], 8)
        self.assertEqual(walk["summary"], "## Finished **pelican** work\nThe `notes` are written.")
        self.assertGreater(walk["ended_ms"], walk["started_ms"])
        self.assertEqual(d["permission_mode"], "acceptEdits")
        self.assertEqual(d["images"], 1)
        self.assertEqual(len(d["agents"]), 1, d["agents"])
        agent = d["agents"][0]
        self.assertEqual((agent["description"], agent["kind"], agent["status"]), ("Look around", "general-purpose", "done"))
        self.assertNotEqual(agent["id"], "")
        empty = {"tasks": [], "agents": [], "walk": None, "permission_mode": None, "images": 0, "shells": []}
        self.assertEqual(self.harness.ok("session_digest", {"session": "../x"}), empty)

    def test_replies(self):
        self.assertEqual(self.harness.ok("session_reply", {"session": self.session}),
                         "## Finished **pelican** work\nThe `notes` are written.")
        self.assertEqual(self.harness.ok("last_reply", {"path": self.path}), "Finished pelican work")
        self.assertIsNone(self.harness.ok("session_reply", {"session": "nope"}))
        outside = os.path.join(self.sandbox.root, "x.jsonl")
        shutil.copy(self.path, outside)
        self.assertIsNone(self.harness.ok("last_reply", {"path": outside}))
        log = self.sandbox.log_text()
        self.assertIn("last_reply: %s is not a transcript under ~/.claude/projects" % outside, log)

    def test_plan_and_questions(self):
        # Claude Code in -p mode answers both tools at once: the plan stays, no question waits.
        plan = self.harness.ok("session_plan", {"session": self.session})
        self.assertEqual(plan["questions"], [])
        self.assertEqual(plan["plan"]["text"], "## Plan\n1. bake the pelican pie")
        self.assertFalse(plan["plan"]["pending"])
        self.assertIsNone(plan["plan"]["file"])
        self.assertGreater(plan["plan"]["ms"], 0)
        # The same transcript as it was while the question waited.
        waiting = str(uuid.uuid4())
        copy = os.path.join(os.path.dirname(self.path), waiting + ".jsonl")
        self.addCleanup(os.remove, copy)
        cut_after(self.path, copy, '"name":"AskUserQuestion"')
        plan = self.harness.ok("session_plan", {"session": waiting})
        self.assertEqual(plan, {"plan": None, "questions": [
            {"header": "Color", "question": "Which color?", "multi": False,
             "options": [{"label": "Red", "description": "warm"}, {"label": "Blue", "description": "cool"}]}]})
        cut_after(self.path, copy, '"name":"ExitPlanMode"')
        plan = self.harness.ok("session_plan", {"session": waiting})
        self.assertTrue(plan["plan"]["pending"])
        self.assertEqual(plan["questions"], [])

    def test_pictures(self):
        media = self.harness.ok("session_media", {"session": self.session})
        self.assertEqual(len(media), 1)
        self.assertEqual(list(media[0]), ["ms", "tool", "url"])
        self.assertEqual(media[0]["tool"], "Read")
        self.assertEqual(media[0]["url"], "data:image/png;base64," + base64.b64encode(DOT_PNG).decode())
        self.assertEqual(self.harness.ok("session_media", {"session": self.session, "limit": 0}), [])

    def test_search_and_files(self):
        found = self.harness.ok("transcript_search", {"query": "PELICAN", "limit": 60})
        self.assertEqual([f["id"] for f in found], [self.session])
        self.assertEqual(list(found[0]), ["id", "cwd", "title", "modified_ms", "hits", "total"])
        self.assertEqual(found[0]["hits"][0], {"role": "user", "snippet": "Remember the pelican, please"})
        self.assertEqual(found[0]["cwd"], self.project)
        otters = self.harness.ok("transcript_search", {"query": "otters"})
        self.assertEqual([f["id"] for f in otters], [self.other])
        self.assertEqual(self.harness.ok("transcript_search", {"query": "o"}), [])
        touching = self.harness.ok("sessions_touching", {"query": "NOTES.txt"})
        self.assertEqual(len(touching), 1)
        self.assertEqual(list(touching[0]), ["id", "cwd", "title", "modified_ms", "reads", "edits", "last_ms", "paths"])
        self.assertEqual((touching[0]["reads"], touching[0]["edits"]), (0, 2))
        self.assertEqual(touching[0]["paths"], [os.path.join(self.project, "notes.txt")])


class DamagedAndHuge(unittest.TestCase):
    """Generated transcripts: huge lines, a truncated last line, lines that are not JSON or not
    UTF-8. Every command answers, within the harness's time limit."""

    def setUp(self):
        self.sandbox = btharness.Sandbox()
        folder = os.path.join(self.sandbox.home, ".claude", "projects", "-nowhere")
        os.makedirs(folder)
        self.path = os.path.join(folder, "huge.jsonl")
        prompt = {"type": "user", "cwd": "/nowhere", "message": {"content": "find the walrus"}}
        big = {"type": "assistant", "message": {"content": [{"type": "text", "text": "w" * (5 << 20) + " walrus tail"}]}}
        filler = json.dumps({"type": "progress", "data": "x" * 1000}) + "\n"
        with open(self.path, "wb") as f:
            f.write((json.dumps(prompt) + "\n").encode())
            f.write(filler.encode() * (26 * 1024))
            f.write((json.dumps(big) + "\n").encode())
            f.write(b"not json at all\n")
            f.write(b'{"type":"user","cwd":"/nowhere","message":{"content":"bad \xff bytes walrus"}}\n')
            f.write(b'{"type":"assistant","message":{"content":[{"type":"text","text":"cut sho')
        self.harness = btharness.Harness(self.sandbox)

    def tearDown(self):
        self.harness.close()
        self.sandbox.close()

    def test_every_reader_answers(self):
        d = self.harness.ok("session_digest", {"session": "huge"}, timeout=60)
        self.assertIsNotNone(d["walk"])
        self.assertEqual(d["walk"]["prompt"], "bad \ufffd bytes walrus")
        self.assertEqual(d["walk"]["summary"], "")
        self.assertIsNone(self.harness.ok("session_reply", {"session": "huge"}))
        self.assertEqual(self.harness.ok("session_plan", {"session": "huge"}), {"plan": None, "questions": []})
        self.assertEqual(self.harness.ok("session_media", {"session": "huge"}), [])
        found = self.harness.ok("transcript_search", {"query": "walrus"}, timeout=60)
        self.assertEqual(found[0]["total"], 2)  # the line that is not UTF-8 ends the search
        self.assertTrue(found[0]["hits"][1]["snippet"].endswith("w walrus tail"))
        sessions = self.harness.ok("past_sessions")
        self.assertEqual(sessions[0]["first_prompt"], "find the walrus")
        self.assertEqual(self.harness.ok("sessions_touching", {"query": "walrus"}), [])


@unittest.skipUnless(claude_program(), "Claude Code is not installed under tests/claude (npm ci)")
class EarlierSessionsWindow(WindowTest):
    """The real window: a session Claude Code ran before the program started is listed in
    History and resumes from there."""

    MODEL = ModelServer

    @classmethod
    def prepare(cls):
        cls.project = cls.make_folder("herons")
        claude_on_path(cls.sandbox.home, [cls.project])
        cls.model.script(text("Herons wait very still."))
        cls.session = str(uuid.uuid4())
        cls.claude_print(cls.project, "Tell me about herons", cls.session)
        # Not "active in the last few minutes": a session that is done.
        old = time.time() - 3600
        os.utime(transcript_of(cls.sandbox.home, cls.session), (old, old))

    def test_history_lists_the_session_and_resumes_it(self):
        app, sid = self.app, self.session
        app.wait("return (window.__bt_page.P.past || []).some(e => e.id === arguments[0])", sid, what="the past sessions")
        earlier_row = "return !!document.querySelector('#groups [data-past=\"' + arguments[0] + '\"]')"
        app.wait(earlier_row, sid, what="the row under Earlier sessions")
        app.click("btnHistory")
        app.wait("return document.getElementById('histList').textContent.includes('Tell me about herons')", what="the History row")
        self.model.script(text("Still about herons."))
        app.run("document.querySelector('#histList .sess.earlier').click(); return 1;")
        app.wait("return window.__bt_page.P.state.activeId === arguments[0]", sid, what="the resumed session selected")
        app.click("btnResume")
        try:
            app.wait_screen(sid, f"resumed {sid[:8]} in {self.project}", timeout=60)
        except AssertionError as e:
            raise AssertionError(f"{e}\n--- log ---\n{self.sandbox.log_text()[-3000:]}") from None
        self.assertIn(f"--resume {sid}", self.sandbox.log_text().replace('"', "").replace(",", ""))
        app.wait_screen(sid, "Tell me about herons")
        self.assertEqual(app.run("return window.__bt_page.P.state.activeId"), sid)
        self.assertFalse(any("past sessions:" in line for line in self.sandbox.log_text().splitlines()))

        # Closed again, it is back under Earlier sessions.
        app.click("btnClose")
        app.wait("return !window.__bt_page.P.state.sessions.some(s => s.id === arguments[0])", sid, what="the session closed")
        app.wait(earlier_row, sid, timeout=30, what="the closed session under Earlier sessions")


if __name__ == "__main__":
    unittest.main()
