"""Git work made by a session, in the real window: the real program under Xvfb with the real
Claude Code in its console, talking to the scripted model server. The session writes and edits
files (Write, Edit) and commits one of them through Bash; the person changes another file and
made the first commit long before. The commit window groups the changed files under the session
that made them, and the history viewer tells the session's commit (with its prompt) from the
person's own.
Each view is looked at, at the default size and the smallest in both themes, by the look test's rules."""

import json
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stubs", "model-server"))
from btharness import wait_for_text  # noqa: E402
from btwindow import ENTER, PAGE, WindowTest, claude_on_path  # noqa: E402
from model_server import ModelServer, claude_program, text, tool_use  # noqa: E402
from test_looks_window import looked_at  # noqa: E402
from test_turns import git, make_repo  # noqa: E402

# The commit window's left column in order: groups as ["group", title], files as ["file", path].
COLUMN = ("return [...document.querySelectorAll('#commitview .cmgroup, #commitview .cmfile')]"
          ".map(n => n.classList.contains('cmgroup') ? ['group', n.querySelector('a, span').textContent] : ['file', n.dataset.file]);")


@unittest.skipUnless(claude_program(), "Claude Code is not installed under tests/claude (npm ci)")
class GitWorkOfASession(WindowTest):
    MODEL = ModelServer
    PER_TEST = True

    @classmethod
    def prepare(cls):
        cls.repo = os.path.realpath(os.path.join(cls.sandbox.root, "project"))
        make_repo(cls.repo)
        claude_on_path(cls.sandbox.home, [cls.repo])
        # The session's tools run without asking: the test is about what they leave behind.
        with open(os.path.join(cls.sandbox.home, ".claude", "settings.json"), "w") as f:
            json.dump({"permissions": {"allow": ["Bash", "Write", "Edit"], "defaultMode": "acceptEdits"}}, f)

    def look(self, name):
        """Nothing in the view a person would notice, at either size in either theme."""
        faults = looked_at(self.app.driver, "git-session-" + name)
        self.assertEqual(faults, [], "\n".join(faults))

    def turn_opened(self, _body):
        """Holds the model's first tool call until the prompt's turn is recorded, so that no edit
        lands before the turn's before-snapshot on a loaded machine."""
        path = os.path.join(self.sandbox.data, "turns", self.sid + ".json")
        wait_for_text(path, lambda t: '"after":null' in t, timeout=60)
        return True

    def prompt(self, words, done_word):
        # A view looked at in other sizes leaves Claude Code redrawing the console: it takes the
        # words once it takes keys again.
        self.app.ready_for_keys(self.sid)
        self.app.type_keys(self.sid, words + ENTER)
        try:
            self.app.wait_screen(self.sid, done_word, timeout=180)
        except AssertionError as e:
            raise AssertionError(f"{e}\n--- console ---\n{self.app.buffer(self.sid)[-3000:]}") from None

    def closed_turns(self):
        answer = self.app.driver.invoke("turns_list", {"session": self.sid})
        return [t for t in answer.get("ok") or [] if t["kind"] == "turn" and t["after"] is not None]

    def test_changes_group_by_session_and_commits_tell_their_origin(self):
        app = self.app
        app.driver.s("POST", "/window/rect", {"width": 1320, "height": 840})
        self.sid = app.start_session(self.repo, "gitwork")

        # The session writes one file and edits another; the person changes a third.
        new_file = os.path.join(self.repo, "notes.txt")
        self.model.script(
            tool_use("Write", {"file_path": new_file, "content": "made by the session\n"}, when=self.turn_opened),
            tool_use("Edit", {"file_path": os.path.join(self.repo, "b.txt"), "old_string": "beta", "new_string": "BETA"}),
            text("EDITS_DONE"))
        self.prompt("write the notes", "EDITS_DONE")
        # The person's own change comes after the turn is over, as it would at a desk: the turn
        # ends when its hook event is handled, a moment after the reply shows.
        deadline = time.time() + 60
        while time.time() < deadline and not self.closed_turns():
            time.sleep(0.1)
        self.assertTrue(self.closed_turns(), "the turn never ended")
        with open(os.path.join(self.repo, "c.txt"), "a") as f:
            f.write("three\n")
        self.assertEqual(sorted(git(self.repo, "status", "--porcelain").splitlines()), [" M b.txt", " M c.txt", "?? notes.txt"])

        # The commit window lists the session's files under its name, the person's apart.
        want = [["group", "gitwork"], ["file", "b.txt"], ["file", "notes.txt"], ["group", "Other changes"], ["file", "c.txt"]]
        app.run(PAGE + ".openCommit(arguments[0]); return 1;", self.repo)
        deadline = time.time() + 60
        column = None
        while time.time() < deadline:
            column = app.run(COLUMN)
            if column == want:
                break
            # The edits of a turn reach the core with the turn's end: ask again until they are in.
            app.run("document.querySelector('#commitview button[data-act=\"refresh\"]')?.click(); return 1;")
            time.sleep(0.5)
        self.assertEqual(column, want)
        link = app.run("const a = document.querySelector('#commitview .cmgroup a[data-session]'); return a && a.dataset.session;")
        self.assertEqual(link, self.sid)
        self.look("commit-window")
        app.run("document.querySelector('#commitview button[data-act=\"close\"]').click(); return 1;")

        # The session commits its new file. A commit's time has whole seconds and a turn matches
        # a commit up to two seconds after its end, so the first turn must be over for more than
        # three seconds for only the committing prompt's turn to match.
        first = []
        deadline = time.time() + 60
        while not first and time.time() < deadline:
            first = self.closed_turns()
            time.sleep(0.1)
        self.assertTrue(first, "the first turn was not closed")
        while time.time() * 1000 < first[0]["ended_ms"] + 3200:
            time.sleep(0.05)
        self.model.script(
            tool_use("Bash", {"command": "git add notes.txt && git commit -q -m 'Notes from the session'", "description": "commit"},
                     when=self.turn_opened),
            text("COMMIT_DONE"))
        self.prompt("commit the notes", "COMMIT_DONE")
        self.assertEqual(git(self.repo, "log", "--format=%s"), "Notes from the session\nstart\n")
        ours = git(self.repo, "rev-parse", "HEAD").strip()
        theirs = git(self.repo, "rev-parse", "HEAD~1").strip()

        # The history viewer: the session's commit names the session and its prompt, the person's
        # own commit says it was made outside any session.
        app.run(PAGE + ".openLog(arguments[0]); return 1;", self.repo)
        app.wait("return document.querySelectorAll('#gitview .gvrow').length === 2", what="the two commits")
        origin = ("const o = document.querySelector('#gitview .gvinfo .origin'); return " + PAGE + ".gitView.selected === arguments[0]"
                  " && o && o.textContent.startsWith(arguments[1]) ? [o.textContent, [...o.querySelectorAll('button')].map(b => b.textContent)] : null;")
        app.run("document.querySelector(`#gitview .gvrow[data-hash=\"${arguments[0]}\"]`).click(); return 1;", ours)
        said, buttons = app.wait(origin, ours, "Made in session", timeout=60, what="the session commit's origin")
        self.assertTrue(said.startswith("Made in session gitwork: commit the notes"), said)
        self.assertIn("Open session", buttons)
        self.look("history-viewer")
        app.run("document.querySelector(`#gitview .gvrow[data-hash=\"${arguments[0]}\"]`).click(); return 1;", theirs)
        said, buttons = app.wait(origin, theirs, "N", timeout=60, what="the person's commit's origin")
        self.assertEqual((said, buttons), ("Not made in a session Brambletide can trace.", []))

        # Open session from the origin line brings the session forward.
        app.run("document.querySelector(`#gitview .gvrow[data-hash=\"${arguments[0]}\"]`).click(); return 1;", ours)
        app.wait(origin, ours, "Made in session", timeout=60)
        app.run("document.querySelector('#gitview .gvinfo .origin button[data-gact=\"open-session\"]').click(); return 1;")
        app.wait("return " + PAGE + ".P.state.activeId === arguments[0] && document.getElementById('gitview').classList.contains('hidden')",
                 self.sid, what="the session brought forward")


if __name__ == "__main__":
    unittest.main()
