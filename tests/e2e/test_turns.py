"""Turn records end to end: the real Claude Code (pinned under tests/claude) edits a real
repository through the scripted model server, its hooks reach bt-harness (the real setup), and
the turn, history and origin commands are asked as the page asks them. Also the local history
of a plain folder, and a kill -9 in the middle of recording."""

import hashlib
import json
import os
import signal
import subprocess
import sys
import threading
import time
import unittest
import urllib.request
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stubs", "model-server"))

import btharness  # noqa: E402
from model_server import ModelServer, claude_env, claude_program, prepare_claude_home, text, tool_use  # noqa: E402

PROGRAM = os.path.join(btharness.BUILD, "brambletide")
TAB = "console-tab-7"


def git(folder, *args, input=None, env=None):
    r = subprocess.run(["git", "-c", "core.autocrlf=false", *args], cwd=folder, capture_output=True, text=True,
                       input=input, env=env)
    if r.returncode != 0:
        raise AssertionError("git %s: %s" % (" ".join(args), r.stderr))
    return r.stdout


def make_repo(folder, now=None):
    os.makedirs(folder)
    git(folder, "init", "-q", "-b", "main")
    git(folder, "config", "user.name", "Test Person")
    git(folder, "config", "user.email", "test@example.com")
    git(folder, "config", "commit.gpgsign", "false")
    for name, body in (("b.txt", "alpha\nbeta\n"), ("c.txt", "one\ntwo\n")):
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write(body)
    git(folder, "add", ".")
    # Made well before any turn, so no turn's time window can take it for its own.
    hour_ago = "@%d +0000" % (int(now if now is not None else time.time()) - 3600)
    git(folder, "commit", "-q", "-m", "start",
        env=dict(os.environ, GIT_AUTHOR_DATE=hour_ago, GIT_COMMITTER_DATE=hour_ago))


def person_state(folder):
    """What the person owns: the staged content, the stash and every ref."""
    return git(folder, "ls-files", "-s") + "|" + git(folder, "stash", "list") + "|" + git(folder, "for-each-ref")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def endpoint(sandbox):
    return json.loads(read(os.path.join(sandbox.data, "endpoint.json")))


def post_hook(sandbox, event):
    e = endpoint(sandbox)
    req = urllib.request.Request("http://127.0.0.1:%d/hook" % e["port"], data=json.dumps(event).encode(),
                                 method="POST", headers={"X-Brambletide-Token": e["token"]})
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.status


@unittest.skipUnless(claude_program(), "Claude Code is not installed under tests/claude (npm ci)")
class ClaudeCodeTurns(unittest.TestCase):
    def setUp(self):
        self.sandbox = btharness.Sandbox()
        self.repo = os.path.realpath(os.path.join(self.sandbox.root, "project"))
        make_repo(self.repo)
        self.model = ModelServer()
        self.harness = btharness.Harness(self.sandbox, env=self.sandbox.env(APPIMAGE=PROGRAM))
        prepare_claude_home(self.sandbox.home, [self.repo])

    def tearDown(self):
        self.harness.close()
        self.model.close()
        self.sandbox.close()

    def run_claude(self, prompt):
        session = str(uuid.uuid4())
        hooks_file = os.path.join(self.sandbox.data, "session-hooks.json")
        r = subprocess.run([claude_program(), "-p", prompt, "--session-id", session, "--settings", hooks_file,
                            "--permission-mode", "acceptEdits", "--allowedTools", "Bash"],
                           cwd=self.repo, env=claude_env(self.model, self.sandbox.home, base=self.sandbox.env(),
                                                         BRAMBLETIDE_TAB=TAB),
                           capture_output=True, text=True, timeout=240)
        self.assertEqual(r.returncode, 0, r.stderr)
        # The edits thread has closed the turn once its "ended" update is out.
        self.harness.next_event("hook-event", timeout=60,
                                where=lambda m: m["payload"].get("hook_event_name") == "SessionEnd"
                                and m["payload"].get("session_id") == session)
        return session

    def wait_turns(self, done, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            turns = self.harness.ok("turns_list", {"session": TAB})
            if done(turns) or time.monotonic() > deadline:
                return turns
            time.sleep(0.05)

    def turn_opened(self, _body):
        """Holds the model's first tool call until the prompt's turn is recorded, so that on a
        loaded machine no edit can land before the before-snapshot (the hook alone waits at
        most 400 ms)."""
        path = os.path.join(self.sandbox.data, "turns", TAB + ".json")
        btharness.wait_for_text(path, lambda t: '"after":null' in t, timeout=60)
        return True

    def test_a_prompts_changes_are_recorded_diffed_reverted_restored_and_traced(self):
        new = os.path.join(self.repo, "new.txt")
        b = os.path.join(self.repo, "b.txt")
        self.model.script(
            tool_use("Write", {"file_path": new, "content": "made by the model\n"}, when=self.turn_opened),
            tool_use("Read", {"file_path": b}),
            tool_use("Edit", {"file_path": b, "old_string": "beta", "new_string": "BETA"}),
            tool_use("Bash", {"command": "sed -i s/two/TWO/ c.txt", "description": "change c"}),
            text("All three changed."))
        state_before = person_state(self.repo)
        self.run_claude("change three files\nwith care")

        turns = self.wait_turns(lambda t: t and t[0]["after"] is not None)
        self.assertEqual(len(turns), 1, turns)
        turn = turns[0]
        self.assertEqual((turn["session"], turn["kind"], turn["label"], turn["lazy"]),
                         (TAB, "turn", "change three files", False))
        self.assertEqual([(f["status"], f["path"]) for f in turn["files"]],
                         [("M", "b.txt"), ("M", "c.txt"), ("A", "new.txt")])
        self.assertEqual(person_state(self.repo), state_before)
        self.assertEqual(read(b), "alpha\nBETA\n")
        updates = [m for m in self.harness.all_events if m["event"] == "turn-update"]
        self.assertTrue(updates and all(m["payload"] == {"session": TAB} for m in updates))
        log = self.sandbox.log_text()
        self.assertIn("INFO  turn  console- began\n", log)
        self.assertIn("INFO  turn  console- ended: 3 file(s) changed", log)

        diff = self.harness.ok("turn_diff", {"session": TAB, "id": turn["id"], "file": "b.txt", "ignoreWs": False})
        self.assertEqual(diff["base"], "before")
        rows = [(r["left"] and r["left"]["text"], r["right"] and r["right"]["text"]) for r in diff["rows"]]
        self.assertIn(("beta", "BETA"), rows)

        owners = self.harness.ok("work_owners", {"repo": self.repo, "paths": ["b.txt", "c.txt", "new.txt", "other.txt"]})
        self.assertEqual([(o["path"], o["session"]) for o in owners],
                         [("b.txt", TAB), ("c.txt", TAB), ("new.txt", TAB)])

        # The person edits b.txt by hand: the revert leaves it alone and says why.
        with open(b, "w", encoding="utf-8") as f:
            f.write("by hand\n")
        self.assertIn("this is the main window's to do",
                      self.harness.call("turn_revert", {"session": TAB, "id": turn["id"], "paths": None}, window="screen2")["err"])
        outcome = self.harness.ok("turn_revert", {"session": TAB, "id": turn["id"], "paths": None})
        self.assertEqual(outcome, {"reverted": ["c.txt", "new.txt"],
                                   "skipped": [["b.txt", "changed again since this turn - not touched"]]})
        self.assertFalse(os.path.exists(new))
        self.assertEqual(read(os.path.join(self.repo, "c.txt")), "one\ntwo\n")
        turns = self.harness.ok("turns_list", {"session": TAB})
        self.assertEqual((turns[0]["kind"], turns[0]["label"], turns[0]["reverts"]),
                         ("revert", "Reverted 2 files from: change three files", turn["id"]))
        self.sandbox.wait_logged("INFO  turn  console- revert: 2 file(s) restored, 1 skipped")

        restored = self.harness.ok("turn_restore_before", {"session": TAB, "id": turn["id"]})
        self.assertEqual(restored, {"reverted": ["b.txt"], "skipped": []})
        self.assertEqual(read(b), "alpha\nbeta\n")
        self.assertEqual(git(self.repo, "status", "--porcelain"), "")
        self.assertEqual(person_state(self.repo), state_before)

        # A commit made by the session traces back to it. The first turn must be over for
        # more than two seconds first, so that only the committing prompt's turn matches;
        # git keeps the commit's time in whole seconds, which can take up to one more away.
        while time.time() * 1000 < turn["ended_ms"] + 3100:
            time.sleep(0.05)
        self.model.script(
            tool_use("Bash", {"command": "echo more >> c.txt && git add -A && git commit -q -m 'from the session'",
                              "description": "commit"}, when=self.turn_opened),
            text("Committed."))
        self.run_claude("commit it")
        head = git(self.repo, "rev-parse", "HEAD").strip()
        self.assertEqual(git(self.repo, "log", "-1", "--format=%s"), "from the session\n")
        # The turn is recorded by the hook events' own thread: wait for it before asking.
        commit_turn = self.wait_turns(lambda t: t and t[0]["kind"] == "turn" and t[0]["after"] is not None)[0]
        origin = self.harness.ok("commit_origin", {"repo": self.repo, "hash": head})
        self.assertEqual(origin, {"session": TAB, "turn": commit_turn["id"], "label": "commit it", "how": "turn"})
        self.assertIsNone(self.harness.ok("commit_origin", {"repo": self.repo, "hash": "HEAD~1"}))

        # The local history took a snapshot before each prompt, in its own shadow repository.
        snaps = self.harness.ok("history_list", {"folder": self.repo})
        self.assertEqual([s["label"] for s in snaps if s["kind"] == "auto"][-1], "Before: change three files")


    def test_b_prompts_reverted_out_of_order_leave_every_file_as_before(self):
        repo = self.repo
        at = lambda name: os.path.join(repo, name)
        state = lambda: {n: read(at(n)) if os.path.exists(at(n)) else None for n in ("b.txt", "c.txt", "one.txt", "two.txt")}
        start = state()
        # The first prompt edits b.txt and makes one.txt, the second edits b.txt again and makes
        # two.txt, the third edits b.txt once more, deletes two.txt and edits c.txt.
        prompts = (
            ("prompt one", [tool_use("Write", {"file_path": at("one.txt"), "content": "one\n"}, when=self.turn_opened),
                            tool_use("Read", {"file_path": at("b.txt")}),
                            tool_use("Edit", {"file_path": at("b.txt"), "old_string": "beta", "new_string": "BETA1"})]),
            ("prompt two", [tool_use("Write", {"file_path": at("two.txt"), "content": "two\n"}, when=self.turn_opened),
                            tool_use("Read", {"file_path": at("b.txt")}),
                            tool_use("Edit", {"file_path": at("b.txt"), "old_string": "BETA1", "new_string": "BETA2"})]),
            ("prompt three", [tool_use("Bash", {"command": "rm two.txt && sed -i s/BETA2/BETA3/ b.txt && sed -i s/one/ONE/ c.txt",
                                                "description": "change"}, when=self.turn_opened)]),
        )
        for n, (prompt, tools) in enumerate(prompts, 1):
            self.model.script(*tools, text("done with " + prompt))
            self.run_claude(prompt)
            self.wait_turns(lambda t: len(t) == n and t[0]["after"] is not None)
        turns = self.harness.ok("turns_list", {"session": TAB})
        ids = {t["label"]: t["id"] for t in turns}
        self.assertEqual([[f["path"] for f in t["files"]] for t in turns],
                         [["b.txt", "c.txt", "two.txt"], ["b.txt", "two.txt"], ["b.txt", "one.txt"]])

        def revert(prompt):
            return self.harness.ok("turn_revert", {"session": TAB, "id": ids[prompt], "paths": None})

        # The second: a later prompt changed both its files, so both are left alone, and said so.
        self.assertEqual(revert("prompt two"), {"reverted": [], "skipped": [
            ["b.txt", "changed again since this turn - not touched"], ["two.txt", "already as it was before this turn"]]})
        self.assertEqual(revert("prompt one"), {"reverted": ["one.txt"], "skipped": [
            ["b.txt", "changed again since this turn - not touched"]]})
        # The third takes b.txt back past the two prompts reverted before it, and does not bring
        # back two.txt, which the second prompt made.
        self.assertEqual(revert("prompt three"), {"reverted": ["b.txt", "c.txt"], "skipped": [
            ["two.txt", "what this turn replaced was made by a prompt you reverted - not brought back"]]})
        self.assertEqual(state(), start)
        self.assertEqual(git(repo, "status", "--porcelain"), "")
        self.assertEqual([t["label"] for t in self.harness.ok("turns_list", {"session": TAB})][:3],
                         ["Reverted 2 files from: prompt three", "Reverted 1 file from: prompt one",
                          "Reverted 0 files from: prompt two"])


class LocalHistory(unittest.TestCase):
    def test_snapshots_of_a_plain_folder_live_under_the_data_folder(self):
        with btharness.Harness() as h:
            folder = os.path.join(h.sandbox.root, "notes")
            os.makedirs(folder)
            for name, body in (("keep.md", "keep\n"), ("edit.md", "first\n")):
                with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
                    f.write(body)
            snap = h.ok("history_snapshot", {"folder": folder, "label": "  before the rewrite \nmore"})
            self.assertEqual((snap["label"], snap["kind"]), ("before the rewrite", "manual"))
            self.assertFalse(os.path.exists(os.path.join(folder, ".git")))
            shadows = os.listdir(os.path.join(h.sandbox.data, "history"))
            self.assertTrue(any(n.startswith("notes-") and n.endswith(".git") for n in shadows), shadows)

            with open(os.path.join(folder, "edit.md"), "w", encoding="utf-8") as f:
                f.write("second\n")
            with open(os.path.join(folder, "added.md"), "w", encoding="utf-8") as f:
                f.write("new\n")
            changes = h.ok("history_changes", {"folder": folder, "id": snap["id"]})
            self.assertEqual(changes, [{"status": "A", "path": "added.md", "old_path": None},
                                       {"status": "M", "path": "edit.md", "old_path": None}])
            diff = h.ok("history_diff", {"folder": folder, "id": snap["id"], "file": "edit.md", "ignoreWs": False})
            self.assertEqual(diff["base"], "snapshot")
            outcome = h.ok("history_restore", {"folder": folder, "id": snap["id"], "paths": ["edit.md", "nope.md"]})
            self.assertEqual(outcome, {"reverted": ["edit.md"], "skipped": []})
            self.assertEqual(read(os.path.join(folder, "edit.md")), "first\n")
            self.assertTrue(os.path.exists(os.path.join(folder, "added.md")))
            listed = h.ok("history_list", {"folder": folder})
            self.assertEqual([s["kind"] for s in listed], ["safety", "manual"])
            self.assertIsNone(h.ok("history_delete", {"folder": folder, "id": snap["id"]}))
            self.assertEqual(h.call("history_delete", {"folder": folder, "id": snap["id"]})["err"],
                             "that snapshot no longer exists - refresh")

            self.assertEqual(h.ok("history_config"), {"enabled": True, "keep_days": 30})
            self.assertIsNone(h.ok("history_set_config", {"enabled": False, "keepDays": 1000}))
            self.assertEqual(h.ok("history_config"), {"enabled": False, "keep_days": 365})
            self.assertEqual(json.loads(read(os.path.join(h.sandbox.data, "history", "config.json"))),
                             {"enabled": False, "keep_days": 365})
            self.assertEqual(h.sandbox.log_text().count("hist  config enabled=false keep_days=1000"), 1)


class KillDuringRecording(unittest.TestCase):
    def test_kill_nine_loses_no_earlier_turn_and_leaves_readable_files(self):
        sandbox = btharness.Sandbox()
        self.addCleanup(sandbox.close)
        repo = os.path.realpath(os.path.join(sandbox.root, "project"))
        make_repo(repo)
        h = btharness.Harness(sandbox)

        def event(session, name, **more):
            return dict(session_id=session, bt_tab=session, hook_event_name=name, cwd=repo, **more)

        def turns_until(session, done):
            deadline = time.monotonic() + 60
            while True:
                turns = h.ok("turns_list", {"session": session})
                if done(turns) or time.monotonic() > deadline:
                    return turns
                time.sleep(0.05)

        # One whole turn first; the edit waits until its before-snapshot is recorded.
        post_hook(sandbox, event("first", "UserPromptSubmit", prompt="the first prompt"))
        turns_until("first", lambda t: t and t[0]["after"] is None)
        with open(os.path.join(repo, "b.txt"), "a", encoding="utf-8") as f:
            f.write("more\n")
        post_hook(sandbox, event("first", "Stop"))
        turns = turns_until("first", lambda t: t and t[0]["after"] is not None)
        self.assertEqual([(t["label"], [f["path"] for f in t["files"]]) for t in turns], [("the first prompt", ["b.txt"])])

        # Several sessions recording at once, the application killed while they do.
        stop = threading.Event()

        def churn(session):
            n = 0
            while not stop.is_set():
                n += 1
                try:
                    post_hook(sandbox, event(session, "UserPromptSubmit", prompt="prompt %d" % n))
                    path = os.path.join(repo, "%s-%d.txt" % (session, n))
                    post_hook(sandbox, event(session, "PreToolUse", tool_name="Write", tool_input={"file_path": path}))
                    with open(path, "w", encoding="utf-8") as f:
                        f.write("x\n")
                    post_hook(sandbox, event(session, "PostToolUse", tool_name="Write", tool_input={"file_path": path}))
                    post_hook(sandbox, event(session, "Stop"))
                except OSError:
                    return

        threads = [threading.Thread(target=churn, args=("s%d" % i,)) for i in range(3)]
        for t in threads:
            t.start()
        h.next_event("turn-update", where=lambda m: m["payload"]["session"] == "s0")
        h.next_event("turn-update", where=lambda m: m["payload"]["session"] == "s1")
        h.proc.send_signal(signal.SIGKILL)
        h.proc.wait()
        stop.set()
        for t in threads:
            t.join()
        h.close()

        h2 = btharness.Harness(sandbox)
        try:
            self.assertEqual(h2.ok("turns_list", {"session": "first"}), turns)
            for s in ("s0", "s1", "s2"):
                listed = h2.ok("turns_list", {"session": s})
                if s in ("s0", "s1"):
                    self.assertTrue(listed, s)
            # A turn the kill left open (its console ended with the program) is closed at the start.
            for s in ("s0", "s1", "s2"):
                deadline = time.monotonic() + 60
                while True:
                    listed = h2.ok("turns_list", {"session": s})
                    if all(t["after"] is not None for t in listed) or time.monotonic() > deadline:
                        break
                    time.sleep(0.05)
                self.assertEqual([t["label"] for t in listed if t["after"] is None], [], s)
            leftovers = [n for n in os.listdir(os.path.join(sandbox.data, "turns")) if "unreadable" in n]
            self.assertEqual(leftovers, [])
            self.assertNotIn("could not be read", sandbox.log_text())
            edits = os.path.join(sandbox.data, "edits.json")
            if os.path.exists(edits):
                self.assertIsInstance(json.loads(read(edits)), dict)
            # The folder's local history still takes snapshots.
            self.assertIsNotNone(h2.ok("history_snapshot", {"folder": repo, "label": "after the kill"}))
        finally:
            h2.close()


if __name__ == "__main__":
    unittest.main()
