"""Parallel tries in the real window: the New session dialog starts three tries of one prompt,
the real Claude Code (pinned under tests/claude) runs each in its own worktree against the
scripted model server, which gives each try a different change; the tries view compares them,
takes one into the main folder, removes a finished try's worktree (asking again before
uncommitted work goes) and hands the tries to a judge job whose report opens."""

import json
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stubs", "model-server"))

from btwindow import PAGE, WindowTest, claude_on_path  # noqa: E402
from model_server import ModelServer, claude_program, text, tool_use  # noqa: E402

GROUP = "aaaaaa"
VIEW = "document.getElementById('tryview')"


class RoutedModelServer(ModelServer):
    """Tries ask at the same time: each scripted reply goes to the first request it fits,
    wherever it stands in the script."""

    def _next_reply(self, body):
        with self._lock:
            for i, r in enumerate(self._script):
                when = r.get("when")
                if when is None or when(body):
                    return self._script.pop(i)
        return text("Done.")


def git(folder, *args):
    return subprocess.run(["git", "-c", "user.name=T", "-c", "user.email=t@example.com", "-c", "commit.gpgsign=false", *args],
                          cwd=folder, check=True, capture_output=True, text=True).stdout


def write(path, body):
    with open(path, "w", encoding="utf-8") as f:
        f.write(body)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


@unittest.skipUnless(claude_program(), "Claude Code is not installed under tests/claude (npm ci)")
class TriesPage(WindowTest):
    MODEL = RoutedModelServer

    @classmethod
    def prepare(cls):
        cls.repo = cls.make_folder("project")
        git(cls.repo, "init", "-q", "-b", "main")
        write(os.path.join(cls.repo, "b.txt"), "bee\n")
        write(os.path.join(cls.repo, "c.txt"), "sea\nsee\n")
        git(cls.repo, "add", ".")
        git(cls.repo, "commit", "-q", "-m", "start")
        claude_on_path(cls.sandbox.home, [cls.repo])

    def worktree(self, n):
        return os.path.join(self.repo, ".claude", "worktrees", "try-%s-%d" % (GROUP, n))

    def confirm(self, title):
        self.app.wait("const d = document.getElementById('dlgConfirm'); return d.open && d.textContent.includes(arguments[0]);",
                      title, what="the question " + repr(title))
        self.app.run("document.getElementById('dlgConfirm').close('ok'); return 1;")

    def note(self, starts):
        return self.app.wait("const n = document.getElementById('tyNote'); return n && n.textContent.startsWith(arguments[0])"
                             " && n.textContent;", starts, what="the note " + repr(starts))

    def test_three_tries_from_the_dialog_compared_taken_removed_and_judged(self):
        app = self.app
        # The page's ids are random; fixed ones here name the worktrees before Claude asks.
        app.run("let n = 0; crypto.randomUUID = () => 'aaaaaa00-0000-4000-8000-' + String(++n).padStart(12, '0'); return 1;")
        changes = {1: ("b.txt", "BEE\nbuzz\n"), 2: ("c.txt", "sea\n"), 3: ("new3.txt", "third\n")}
        for n, (name, body) in changes.items():
            self.model.script(tool_use("Write", {"file_path": os.path.join(self.worktree(n), name), "content": body},
                                       when=lambda b, n=n: "/.claude/worktrees/try-%s-%d" % (GROUP, n) in json.dumps(b)))

        app.click("btnNew")
        app.wait("return document.getElementById('dlgNew').open")
        app.run("const $ = (id) => document.getElementById(id);"
                "$('newCwd').value = arguments[0]; $('newPrompt').value = 'Make the files better';"
                "$('newMode').value = 'acceptEdits'; $('newTries').value = '3'; return 1;", self.repo)
        app.click("newStart")
        ids = app.wait("const s = " + PAGE + ".P.state.sessions.filter(r => r.group);"
                       "return s.length === 3 && s.sort((a, b) => a.tryNo - b.tryNo).map(r => r.id);", what="three tries")
        names = app.run("return " + PAGE + ".P.state.sessions.map(r => r.name)")
        self.assertEqual(sorted(names), ["Make the files better (try %d)" % n for n in (1, 2, 3)])
        # Each try moved into its worktree and made its change there, then waits for a prompt.
        for n, sid in enumerate(ids, 1):
            name, body = changes[n]
            path = os.path.join(self.worktree(n), name)
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and not (os.path.exists(path) and read(path) == body):
                time.sleep(0.1)
            self.assertEqual(read(path), body, self.sandbox.log_text()[-3000:])
            app.wait("const r = " + PAGE + ".P.state.sessions.find(s => s.id === arguments[0]);"
                     "return r && r.cwd === arguments[1] && ['idle', 'done'].includes(r.status);",
                     sid, self.worktree(n), timeout=120, what="try %d done in its worktree" % n)
        self.assertEqual(self.model.pending(), 0)

        # "Compare tries" from the More menu of try 1.
        app.run(PAGE + ".select(arguments[0]); return 1;", ids[0])
        self.assertFalse(app.run("return document.getElementById('moreTries').classList.contains('hidden')"))
        app.run("document.querySelector('#moreMenu [data-more=\"tries\"]').click(); return 1;")
        shown = app.wait("const v = " + VIEW + "; if (v.classList.contains('hidden') || v.querySelector('#tyBusy')) return null;"
                         "const rows = [...v.querySelectorAll('.dr.change .dt')];"
                         "return rows.length && { head: v.querySelector('.vhead').textContent,"
                         " sums: [...v.querySelectorAll('.tysum')].map(e => e.textContent),"
                         " files: [...v.querySelectorAll('[data-file]')].map(e => e.title),"
                         " labels: [...v.querySelectorAll('.dg-head > div')].map(e => e.textContent),"
                         " texts: rows.map(e => e.textContent), judge: !v.querySelector('#tyJudge').disabled,"
                         " remove: [...v.querySelectorAll('[data-act=remove]')].map(b => b.disabled) };",
                         timeout=60, what="the compared tries")
        self.assertIn("Tries", shown["head"])
        self.assertIn("Make the files better - " + self.repo, shown["head"])
        self.assertEqual(shown["sums"], ["1 file, +2 -1", "1 file, +0 -1", "1 file, +1 -0"])
        self.assertEqual(shown["files"], ["modified: b.txt", "modified: c.txt", "added: new3.txt"])
        self.assertEqual(shown["labels"], ["start b.txt", "try 1 b.txt"])
        self.assertIn("BEE", shown["texts"])
        self.assertTrue(shown["judge"])
        self.assertEqual(shown["remove"], [True, True, True], "running tries cannot be removed")

        # Take try 1: b.txt arrives in the main folder as uncommitted work.
        app.run(VIEW + ".querySelector('[data-try=\"' + arguments[0] + '\"] [data-act=take]').click(); return 1;", ids[0])
        self.confirm("Take try 1?")
        self.assertEqual(self.note("Copied"), "Copied 1 file into the main folder as uncommitted changes.")
        self.assertEqual(read(os.path.join(self.repo, "b.txt")), "BEE\nbuzz\n")
        self.assertEqual(git(self.repo, "diff", "--cached", "--name-only"), "")

        # Try 2's console ends; its worktree holds uncommitted work, so removing it asks twice.
        self.assertIn("ok", app.driver.invoke("session_kill", {"id": ids[1]}))
        app.wait("const r = " + PAGE + ".P.state.sessions.find(s => s.id === arguments[0]); return r && !r.running;", ids[1],
                 timeout=60, what="try 2 ended")
        app.run(PAGE + ".openTries(" + PAGE + ".P.state.sessions.find(s => s.id === arguments[0])); return 1;", ids[0])
        app.wait("const b = " + VIEW + ".querySelector('[data-try=\"' + arguments[0] + '\"] [data-act=remove]');"
                 "return b && !b.disabled && !" + VIEW + ".querySelector('#tyBusy');", ids[1], timeout=60,
                 what="try 2 removable")
        app.run(VIEW + ".querySelector('[data-try=\"' + arguments[0] + '\"] [data-act=remove]').click(); return 1;", ids[1])
        self.confirm("Remove try 2's worktree?")
        self.confirm("Delete uncommitted work too?")
        self.assertEqual(self.note("Removed"), "Removed try 2's worktree.")
        self.assertFalse(os.path.exists(self.worktree(2)))
        self.assertFalse(app.run("return " + PAGE + ".P.state.sessions.some(s => s.id === arguments[0])", ids[1]))
        app.wait("return " + VIEW + ".querySelectorAll('[data-try]').length === 2 && !" + VIEW + ".querySelector('#tyBusy')",
                 what="two tries left")

        # The judge: a job compares the two tries left and its report opens.
        self.model.script(text("Both fine.\n\nSTATUS: ok - Recommend try 1: smaller"))
        app.run(VIEW + ".querySelector('#tyJudge').click(); return 1;")
        name = app.wait("const v = document.getElementById('jobview');"
                        "const n = document.getElementById('jobViewName');"
                        "return !v.classList.contains('hidden') && n && n.textContent;", timeout=60, what="the judge's report")
        self.assertIn("Compare tries: Make the files better", name)
        self.assertTrue(app.run("return " + VIEW + ".classList.contains('hidden')"))
        jobs = app.driver.invoke("jobs_list")["ok"]
        self.assertEqual([j["name"] for j in jobs], ["Compare tries: Make the files better"])


if __name__ == "__main__":
    unittest.main()
