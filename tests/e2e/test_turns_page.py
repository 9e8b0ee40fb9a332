"""The turns view and the local history view in the real window (the real program under Xvfb,
driven through WebKitGTK's WebDriver): a turn recorded from hook events posted to the running
program and a folder's snapshots show the same files, diffs and outcomes as the commands
answer, and a revert and a restore from the view change the files. Three prompts reverted from the
view out of order end with every file as before them, each note saying what was left alone and why."""

import json
import os
import subprocess
import sys
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from btwindow import WindowTest, wait  # noqa: E402

SESSION = "tab-for-the-view"


def git(folder, *args):
    return subprocess.run(["git", *args], cwd=folder, check=True, capture_output=True, text=True).stdout


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class TurnsPage(WindowTest):
    @classmethod
    def prepare(cls):
        cls.repo = cls.make_folder("project")
        git(cls.repo, "init", "-q")
        write(os.path.join(cls.repo, "a.txt"), "one\ntwo\nthree\n")
        write(os.path.join(cls.repo, "b.txt"), "bee\n")
        git(cls.repo, "add", ".")
        git(cls.repo, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "start")

    def post(self, event, session=SESSION):
        e = json.loads(read(os.path.join(self.sandbox.data, "endpoint.json")))
        body = json.dumps(dict(session_id=session, bt_tab=session, cwd=self.repo, **event)).encode()
        req = urllib.request.Request("http://127.0.0.1:%d/hook" % e["port"], data=body, method="POST",
                                     headers={"X-Brambletide-Token": e["token"]})
        with urllib.request.urlopen(req, timeout=10) as r:
            self.assertEqual(r.status, 204)

    def ok(self, cmd, args):
        answer = self.app.invoke(cmd, args)
        self.assertIn("ok", answer, answer)
        return answer["ok"]

    def turns_until(self, done, session=SESSION):
        deadline = time.monotonic() + 60
        while True:
            turns = self.ok("turns_list", {"session": session})
            if done(turns) or time.monotonic() > deadline:
                return turns
            time.sleep(0.05)

    def test_turns_view_shows_the_turn_and_reverts_a_file(self):
        self.post({"hook_event_name": "UserPromptSubmit", "prompt": "rework the files"})
        self.turns_until(lambda t: t and t[0]["after"] is None)
        write(os.path.join(self.repo, "a.txt"), "one\nTWO\nthree\n")
        write(os.path.join(self.repo, "c.txt"), "new\n")
        self.post({"hook_event_name": "Stop"})
        turns = self.turns_until(lambda t: t and t[0]["after"] is not None)
        self.assertEqual([f["path"] for f in turns[0]["files"]], ["a.txt", "c.txt"])

        self.app.run("window.__bt_page.turnView.open(arguments[0]); return 1;", SESSION)
        # The view shows what it last drew until this session's list is in (an earlier test's
        # session): it is read once this session's prompt is listed.
        shown = wait(self.app, "const v = document.getElementById('turnview');"
                     "const rows = [...v.querySelectorAll('.dr')];"
                     "const mine = [...v.querySelectorAll('[data-turn]')].some(e => e.title === 'rework the files');"
                     "return !v.classList.contains('hidden') && mine && rows.length && {"
                     " head: v.querySelector('h2').textContent,"
                     " turns: [...v.querySelectorAll('[data-turn]')].map(e => e.title),"
                     " files: [...v.querySelectorAll('[data-file]')].map(e => e.title),"
                     " left: [...v.querySelectorAll('.dg-head > div')].map(e => e.textContent),"
                     " texts: [...v.querySelectorAll('.dr.change .dt')].map(e => e.textContent)};",
                     what="the turn's diff")
        self.assertEqual(shown["head"], "Changes")
        self.assertEqual(shown["turns"], ["rework the files"])
        self.assertEqual(shown["files"], ["modified: a.txt", "added: c.txt"])
        self.assertEqual(shown["left"], ["before a.txt", "after a.txt"])
        self.assertEqual(shown["texts"], ["two", "TWO"])

        # "Revert" on c.txt, confirmed in the page's dialog.
        self.app.run("[...document.querySelectorAll('#turnview [data-file=\"c.txt\"] button')][0].click(); return 1;")
        wait(self.app, "return document.getElementById('dlgConfirm').open", what="the confirmation")
        self.app.run("const d = document.getElementById('dlgConfirm'); d.close('ok'); return 1;")
        note = wait(self.app, "const n = document.getElementById('tvNote'); return n && n.textContent;", what="the note")
        self.assertEqual(note, "Restored 1 file.")
        self.assertFalse(os.path.exists(os.path.join(self.repo, "c.txt")))
        self.assertEqual(self.ok("turns_list", {"session": SESSION})[0]["label"], "Reverted 1 file from: rework the files")
        self.app.run("document.getElementById('tvClose').click(); return 1;")

    def test_turns_view_reverts_prompts_out_of_order_and_says_what_it_left(self):
        session = "tab-out-of-order"
        at = lambda name: os.path.join(self.repo, name)
        # The first prompt edits x.txt, the second edits it again and makes y.txt, the third
        # edits x.txt once more and deletes y.txt.
        write(at("x.txt"), "x0\n")
        git(self.repo, "add", "x.txt")
        git(self.repo, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "x")
        work = (("first", lambda: write(at("x.txt"), "x1\n")),
                ("second", lambda: (write(at("x.txt"), "x2\n"), write(at("y.txt"), "y\n"))),
                ("third", lambda: (write(at("x.txt"), "x3\n"), os.remove(at("y.txt")))))
        for n, (prompt, change) in enumerate(work, 1):
            self.post({"hook_event_name": "UserPromptSubmit", "prompt": prompt}, session)
            self.turns_until(lambda t: len(t) == n and t[0]["after"] is None, session)
            change()
            self.post({"hook_event_name": "Stop"}, session)
            self.turns_until(lambda t: len(t) == n and t[0]["after"] is not None, session)
        ids = {t["label"]: t["id"] for t in self.ok("turns_list", {"session": session})}
        self.app.run("window.__bt_page.turnView.open(arguments[0]); return 1;", session)

        def revert(prompt):
            wait(self.app, "const r = document.querySelector('#turnview [data-turn=\"' + arguments[0] + '\"]'); if (r) r.click(); return !!r;",
                 ids[prompt], what="the turn listed")
            wait(self.app, "const b = document.getElementById('tvRevertTurn'); return b && !b.disabled"
                 " && document.querySelector('#turnview .vrow.sel')?.dataset.turn === arguments[0];", ids[prompt], what="the turn chosen")
            self.app.run("document.getElementById('tvRevertTurn').click(); return 1;")
            wait(self.app, "return document.getElementById('dlgConfirm').open", what="the confirmation")
            self.app.run("document.getElementById('dlgConfirm').close('ok'); return 1;")
            return wait(self.app, "const n = document.getElementById('tvNote'); return n && n.textContent;", what="the note")

        self.assertEqual(revert("second"), "Nothing to restore. Left alone: x.txt (changed again since this turn - not touched);"
                         " y.txt (already as it was before this turn).")
        self.assertEqual(revert("first"), "Nothing to restore. Left alone: x.txt (changed again since this turn - not touched).")
        self.assertEqual(revert("third"), "Restored 1 file. Left alone: y.txt (what this turn replaced was made by a prompt"
                         " you reverted - not brought back).")
        self.assertEqual(read(at("x.txt")), "x0\n")
        self.assertFalse(os.path.exists(at("y.txt")))
        self.app.run("document.getElementById('tvClose').click(); return 1;")

    def test_local_history_view_shows_the_snapshot_and_restores(self):
        folder = os.path.join(self.sandbox.root, "notes")
        os.makedirs(folder)
        write(os.path.join(folder, "n.md"), "first\n")
        snap = self.ok("history_snapshot", {"folder": folder, "label": "kept"})
        write(os.path.join(folder, "n.md"), "second\n")
        self.app.run("window.__bt_page.histView.open(arguments[0]); return 1;", folder)
        shown = wait(self.app, "const v = document.getElementById('histview');"
                     "return v.querySelectorAll('.dr').length && {"
                     " snaps: [...v.querySelectorAll('[data-snap]')].map(e => [e.dataset.snap, e.querySelector('.vlabel').textContent]),"
                     " files: [...v.querySelectorAll('[data-file]')].map(e => e.title),"
                     " heads: [...v.querySelectorAll('.dg-head > div')].map(e => e.textContent),"
                     " keep: v.querySelector('.hvkeep').textContent};", what="the snapshot's diff")
        self.assertEqual(shown["snaps"], [[snap["id"], "kept"]])
        self.assertEqual(shown["files"], ["changed since: n.md"])
        self.assertEqual(shown["heads"], ["snapshot n.md", "now n.md"])
        self.assertIn("Automatic ones are kept 30 days;", shown["keep"])

        self.app.run("document.getElementById('hvRestoreAll').click(); return 1;")
        wait(self.app, "return document.getElementById('dlgConfirm').open", what="the confirmation")
        self.app.run("document.getElementById('dlgConfirm').close('ok'); return 1;")
        note = wait(self.app, "const n = document.getElementById('hvNote'); return n && n.textContent;", what="the note")
        self.assertEqual(note, "Restored 1 file. The state before this restore was saved, so it can be undone from the list.")
        self.assertEqual(read(os.path.join(folder, "n.md")), "first\n")
        kinds = wait(self.app, "const k = [...document.querySelectorAll('#histview [data-snap] .hint')].map(e => e.textContent);"
                     "return k.length === 2 && k;", what="the safety snapshot")
        self.assertTrue(kinds[0].endswith(" - before a restore"), kinds)

    def test_y_local_history_from_the_commit_window_saves_there_and_a_failed_read_says_so(self):
        page = "window.__bt_page"
        write(os.path.join(self.repo, "soup.txt"), "leeks\n")
        self.app.run(page + ".closeAllViews(); " + page + ".openCommit(arguments[0]); return 1;", self.repo)
        wait(self.app, "const b = document.querySelector('#commitview [data-act=\"history\"]'); if (b) b.click(); return !!b;",
             what="the commit window's Local history")
        wait(self.app, "const v = document.getElementById('histview'); return !v.classList.contains('hidden')"
             " && v.querySelector('.vhead .hint').textContent === arguments[0]", self.repo, what="the repository's local history")
        self.app.run("document.getElementById('hvSave').click(); return 1;")
        wait(self.app, "return document.getElementById('dlgText').open", what="the snapshot's name asked")
        self.app.run("document.getElementById('textInput').value = 'Before the soup';"
                     "document.querySelector('#dlgText button[value=\"ok\"]').click(); return 1;")
        wait(self.app, "return [...document.querySelectorAll('#histview [data-snap]')].some((r) => r.textContent.includes('Before the soup'))",
             what="the saved snapshot listed")
        self.assertFalse(self.app.run("const n = document.getElementById('hvNote'); return !!n && n.classList.contains('bad');"))
        # A list the core refuses is said, not shown as an empty history.
        self.app.run(page + ".openLocalHistory('/tmp/no\\u0000folder'); return 1;")
        said = wait(self.app, "const e = document.getElementById('hvListError'); return e && e.textContent;", what="the refused list")
        self.assertTrue(said.startswith("Could not read the snapshots: "), said)
        self.assertNotIn("No snapshots of this folder yet.", self.app.run("return document.getElementById('histview').innerText;"))
        self.app.run(page + ".closeAllViews(); return 1;")

    def test_z_settings_and_the_view_show_the_kept_days(self):
        self.assertIsNone(self.ok("history_set_config", {"enabled": False, "keepDays": 14}))
        self.app.run("window.__bt_page.openSettings(); return 1;")
        shown = wait(self.app, "const d = document.getElementById('setHistDays');"
                     "return d && d.value === '14' && [d.value, document.getElementById('setHistOn').checked];",
                     what="the history settings")
        self.assertEqual(shown, ["14", False])
        self.app.run("document.getElementById('dlgSettings')?.close(); window.__bt_page.openLocalHistory(arguments[0]); return 1;",
                     self.sandbox.root)
        hint = wait(self.app, "const k = document.querySelector('#histview .hvkeep'); return k && k.textContent.includes('14') && k.textContent;",
                    what="the keep hint")
        self.assertIn("Automatic ones are kept 14 days;", hint)


if __name__ == "__main__":
    unittest.main()
