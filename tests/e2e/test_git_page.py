"""The Git panel, the commit window and the history viewer in the real window (the real program
under Xvfb, driven through WebKitGTK's WebDriver) on real repositories: the panel lists them, a
draft typed in the panel shows in the commit window and back, one hunk is staged and committed,
a conflict is resolved in the merge editor, the history viewer shows what git's own log says,
and a commit whose push the remote refuses is told as made, with git's words about the push.
Each view is looked at, at the default size and the smallest in both themes, by the look test's rules."""

import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from btwindow import PAGE, WindowTest, wait  # noqa: E402
from test_git import configure, git_env  # noqa: E402
from test_looks_window import looked_at  # noqa: E402

LINES = "".join(f"line {i}\n" for i in range(1, 41))


class GitPage(WindowTest):
    """One program for the file; the tests run in name order on its state."""

    @classmethod
    def git(cls, cwd, *args, check=True):
        return subprocess.run(["git", *args], cwd=cwd, env=cls.env, capture_output=True, text=True, check=check).stdout

    @classmethod
    def write(cls, path, text):
        with open(path, "w") as f:
            f.write(text)

    @classmethod
    def prepare(cls):
        configure(cls.sandbox)
        cls.env = git_env(cls.sandbox)
        cls.root = os.path.realpath(os.path.join(cls.sandbox.root, "work"))
        cls.proj = os.path.join(cls.root, "proj")
        cls.merge = os.path.join(cls.root, "merge")
        for repo in (cls.proj, cls.merge):
            os.makedirs(repo)
            cls.git(repo, "init", "-q")
        # proj: a file with two separate changes (two hunks) and a side branch merged back.
        cls.write(os.path.join(cls.proj, "f.txt"), LINES)
        cls.git(cls.proj, "add", "f.txt")
        cls.git(cls.proj, "commit", "-q", "-m", "first")
        cls.git(cls.proj, "checkout", "-q", "-b", "side")
        cls.write(os.path.join(cls.proj, "side.txt"), "side\n")
        cls.git(cls.proj, "add", "side.txt")
        cls.git(cls.proj, "commit", "-q", "-m", "side work")
        cls.git(cls.proj, "checkout", "-q", "main")
        cls.git(cls.proj, "merge", "-q", "--no-ff", "-m", "merge side", "side")
        cls.write(os.path.join(cls.proj, "f.txt"), LINES.replace("line 2\n", "line two\n").replace("line 38\n", "line thirty-eight\n"))
        # An untracked file whose name holds a line feed.
        cls.write(os.path.join(cls.proj, "odd\nname.txt"), "odd\n")
        # merge: both sides changed the same line, merged and stopped.
        cls.write(os.path.join(cls.merge, "m.txt"), "a\nb\nc\n")
        cls.git(cls.merge, "add", "m.txt")
        cls.git(cls.merge, "commit", "-q", "-m", "base")
        cls.git(cls.merge, "checkout", "-q", "-b", "other")
        cls.write(os.path.join(cls.merge, "m.txt"), "a\nTHEIRS\nc\n")
        cls.git(cls.merge, "commit", "-q", "-am", "theirs")
        cls.git(cls.merge, "checkout", "-q", "main")
        cls.write(os.path.join(cls.merge, "m.txt"), "a\nOURS\nc\n")
        cls.git(cls.merge, "commit", "-q", "-am", "ours")
        cls.git(cls.merge, "merge", "-q", "other", check=False)

    @classmethod
    def program_env(cls):
        return {k: cls.env[k] for k in ("GIT_CONFIG_NOSYSTEM",)}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.app.s("POST", "/window/rect", {"width": 1320, "height": 840})
        cls.app.run(PAGE + ".P.state.roots = [arguments[0]]; return 1;", cls.root)
        cls.app.run("document.querySelector('#rail [data-panel=\"git\"]').click(); return 1;")
        wait(cls.app, "return document.querySelectorAll('#gitList .gitrepo').length === 2", what="both repositories listed")

    def run_js(self, script, *args):
        return self.app.run(script, *args)

    def look(self, name):
        """Nothing in the view a person would notice, at either size in either theme."""
        faults = looked_at(self.app, "git-" + name)
        self.assertEqual(faults, [], "\n".join(faults))

    def open_repo(self, path):
        self.run_js("const r = [...document.querySelectorAll('#gitList .gitrepo')].find(n => n.dataset.repo === arguments[0]);"
                    "if (!r.parentElement.classList.contains('gitopen')) r.click(); return 1;", path)
        wait(self.app, "return [...document.querySelectorAll('#gitList textarea')].some(t => t.dataset.repo === arguments[0])",
             path, what="the opened repository's commit box")

    def test_1_panel_lists_repositories_and_drafts_are_shared(self):
        rows = self.run_js("return [...document.querySelectorAll('#gitList .gitrepo')].map(r => [r.dataset.repo,"
                           " r.querySelector('.name').textContent, r.querySelector('.branch').textContent]);")
        self.assertEqual(sorted(rows), [[self.merge, "merge", "main"], [self.proj, "proj", "main"]])
        self.open_repo(self.proj)
        wait(self.app, "return document.querySelector('#gitList .gitfile[data-file=\"f.txt\"]') && 1", what="the changed file")
        self.look("panel")
        # One mark for a file git does not track, and a line feed in its name shown as one.
        odd = ("const r = [...document.querySelectorAll(arguments[0])].find(n => n.dataset.file === 'odd\\nname.txt');"
               "return r ? [r.querySelector('.letter').textContent, r.querySelector('.fname').textContent] : null;")
        self.assertEqual(self.run_js(odd, "#gitList .gitfile"), ["?", "odd\u21b5name.txt"])
        self.run_js("const t = [...document.querySelectorAll('#gitList textarea')].find(t => t.dataset.repo === arguments[0]);"
                    "t.value = 'Typed in the panel'; t.dispatchEvent(new Event('input', {bubbles: true})); return 1;", self.proj)
        self.run_js("document.querySelector('#gitList button[data-act=\"commit\"][data-repo=\"' + arguments[0] + '\"]').click(); return 1;", self.proj)
        wait(self.app, "return !document.getElementById('commitview').classList.contains('hidden') &&"
                       " document.getElementById('cmMessage')?.value === 'Typed in the panel'", what="the draft in the commit window")
        wait(self.app, "return [...document.querySelectorAll('#commitview .cmfile')].some(n => n.dataset.file === 'odd\\nname.txt')",
             what="the untracked file in the commit window")
        self.assertEqual(self.run_js(odd, "#commitview .cmfile"), ["?", "odd\u21b5name.txt"])
        self.run_js("const t = document.getElementById('cmMessage'); t.value = 'Change two lines';"
                    "t.dispatchEvent(new Event('input', {bubbles: true})); return 1;")
        self.run_js("document.querySelector('#commitview button[data-act=\"close\"]').click(); return 1;")
        wait(self.app, "return [...document.querySelectorAll('#gitList textarea')].find(t => t.dataset.repo === arguments[0])?.value"
                       " === 'Change two lines'", self.proj, what="the commit window's draft back in the panel")

    def test_2_one_hunk_is_staged_and_committed(self):
        self.run_js(PAGE + ".openCommit(arguments[0], 'f.txt'); return 1;", self.proj)
        wait(self.app, "return document.querySelectorAll('#commitview .hunk input[type=checkbox]').length === 2", what="two hunks")
        self.look("commit-window")
        self.run_js("document.querySelector('#commitview .hunk input[type=checkbox]').click(); return 1;")
        wait(self.app, "return [...document.querySelectorAll('#commitview .cmside')].map(h => h.textContent).join('|')"
                       " === 'In the next commit 1 hunk|Not staged 1 hunk'", what="one hunk in the next commit, one not staged")
        self.assertIn("line two", self.git(self.proj, "diff", "--cached"))
        self.assertNotIn("thirty-eight", self.git(self.proj, "diff", "--cached"))
        wait(self.app, "return !document.querySelector('#commitview button[data-act=\"commit\"]').disabled", what="the Commit button")
        self.run_js("document.querySelector('#commitview button[data-act=\"commit\"]').click(); return 1;")
        wait(self.app, "return document.getElementById('cmNote')?.textContent.startsWith('Committed')", what="the commit's note")
        self.assertEqual(self.git(self.proj, "log", "-1", "--format=%s").strip(), "Change two lines")
        self.assertIn("thirty-eight", self.git(self.proj, "diff"))
        self.assertEqual(self.run_js("return document.getElementById('cmMessage').value;"), "")

    def test_3_a_conflict_is_resolved_in_the_merge_editor(self):
        self.run_js(PAGE + ".openCommit(arguments[0]); return 1;", self.merge)
        wait(self.app, "return document.querySelectorAll('#commitview .mconflict').length === 1", what="the merge editor")
        self.assertEqual(self.run_js("return document.getElementById('mergeCount').textContent;"), "1 conflict, 1 to decide")
        self.assertTrue(self.run_js("return document.getElementById('mergeSave').disabled;"))
        self.look("merge-editor")
        self.run_js("document.querySelector('#commitview .mconflict button[data-pick=\"both\"]').click(); return 1;")
        wait(self.app, "return !document.getElementById('mergeSave').disabled", what="the save button once decided")
        self.run_js("document.getElementById('mergeSave').click(); return 1;")
        wait(self.app, "return document.getElementById('cmNote')?.textContent === 'm.txt is resolved and staged.'", what="the resolved note")
        self.assertEqual(self.git(self.merge, "ls-files", "-u"), "")
        with open(os.path.join(self.merge, "m.txt")) as f:
            self.assertEqual(f.read(), "a\nOURS\nTHEIRS\nc\n")
        self.run_js("document.querySelector('#commitview button[data-act=\"close\"]').click(); return 1;")

    def test_4_history_viewer_shows_gits_log(self):
        self.run_js(PAGE + ".openLog(arguments[0]); return 1;", self.proj)
        theirs = self.git(self.proj, "log", "--date-order", "--format=%H%x1f%s", "--branches", "--remotes", "HEAD").splitlines()
        wait(self.app, "return document.querySelectorAll('#gitview .gvrow').length === arguments[0]", len(theirs), what="the log rows")
        rows = self.run_js("return [...document.querySelectorAll('#gitview .gvrow')].map(r => [r.dataset.hash, r.querySelector('.subject').textContent]);")
        self.assertEqual(rows, [line.split("\x1f") for line in theirs])
        # The graph is drawn beside the rows: one dot per commit, on the commit's row.
        dots = self.run_js("return [...document.querySelectorAll('#gitview .gvgraph circle.dot')].map(c => c.dataset.hash);")
        self.assertEqual(dots, [line.split("\x1f")[0] for line in theirs])
        self.assertEqual(self.run_js("return document.querySelectorAll('#gitview .gvrow .gvlanes').length;"), len(theirs))
        index = [r[1] for r in rows].index("Change two lines")
        self.run_js("document.querySelectorAll('#gitview .gvrow')[arguments[0]].click(); return 1;", index)
        wait(self.app, "return document.querySelector('#gitview .gvmsg')?.textContent.startsWith('Change two lines')",
             what="the chosen commit's message")
        self.run_js("document.querySelector('#gitview .gvtree.file').click(); return 1;")
        wait(self.app, "return document.getElementById('gvChanges')?.textContent === '1 change'", what="the diff's change count")
        # The viewer folds the side panel away and takes the whole width right of the rail.
        self.assertTrue(self.run_js("return document.getElementById('app').classList.contains('collapsed');"))
        self.look("history-viewer")
        self.run_js("document.querySelector('#gitview button[data-gact=\"reword\"]').click(); return 1;")
        wait(self.app, "return document.getElementById('dlgReword').open && 1", what="the commit message dialog")
        newer = ("" if index == 0 else " The 1 newer commit gets a new id; its files do not change." if index == 1
                 else f" The {index} newer commits get new ids; their files do not change.")
        self.assertEqual(self.run_js("return document.getElementById('rewordInfo').textContent;"),
                         f"proj · {rows[index][0][:8]} · not pushed yet, safe to change.{newer}")
        self.look("commit-message-dialog")
        self.run_js("document.getElementById('rewordCancel').click(); return 1;")

    def test_5_a_long_file_draws_only_the_rows_in_view(self):
        big = os.path.join(self.sandbox.root, "big")
        os.makedirs(big)
        self.git(big, "init", "-q")
        lines = [f"row {i}\n" for i in range(1, 20001)]
        self.write(os.path.join(big, "long.txt"), "".join(lines))
        self.git(big, "add", "long.txt")
        self.git(big, "commit", "-q", "-m", "long file")
        lines[14999] = "row fifteen thousand\n"
        self.write(os.path.join(big, "long.txt"), "".join(lines))
        self.git(big, "commit", "-q", "-am", "one line")
        lines[17999] = "row eighteen thousand\n"
        self.write(os.path.join(big, "long.txt"), "".join(lines))

        # What a scroller of a drawn diff shows: how many rows the page holds, and the numbers of
        # the rows whose cells are inside the scroller's box.
        in_view = ("((box) => { const r = box.getBoundingClientRect();"
                   " const rows = [...box.querySelectorAll('.dr')];"
                   " const seen = rows.filter(row => { const c = row.firstElementChild.getBoundingClientRect();"
                   "  return c.height && c.top >= r.top - 1 && c.bottom <= r.bottom + 1; });"
                   " return {rows: rows.length, seen: seen.map(row => row.children[0].textContent || row.children[2].textContent),"
                   "  current: box.querySelector('.dr.current')?.children[0].textContent ?? null}; })")

        self.run_js(PAGE + ".openLog(arguments[0]); return 1;", big)
        wait(self.app, "return document.querySelectorAll('#gitview .gvrow').length === 2", what="the big repository's log")
        self.run_js("document.querySelector('#gitview .gvrow').click(); return 1;")
        wait(self.app, "return document.querySelector('#gitview .gvmsg')?.textContent.startsWith('one line')", what="the newest commit")
        self.run_js("document.querySelector('#gitview .gvtree.file').click(); return 1;")
        wait(self.app, "return document.getElementById('gvChanges')?.textContent === '1 change'", what="the long diff's change count")
        box = "document.querySelector('#gitview .diffbox')"
        # The chunk that holds the change is drawn first and the rest of the view a frame later,
        # so the view is read once rows are drawn on both sides of the change.
        shown = wait(self.app, f"const v = {in_view}({box}); const i = v.seen.indexOf('15000');"
                     " return i > 0 && i < v.seen.length - 1 && v;", what="the change in the middle of the view")
        self.assertEqual(shown["current"], "15000")
        self.assertLess(shown["rows"], 2000, "the page holds only the rows near the view")
        # Scrolling to the end draws the last rows and lets the far ones go.
        end = wait(self.app, f"const b = {box}; b.scrollTop = b.scrollHeight; const v = {in_view}(b); return v.seen.includes('20000') && v;",
                   what="the last row in view")
        self.assertLess(end["rows"], 2000)

        # The commit window's side-by-side view of the uncommitted change is drawn the same way.
        self.run_js(PAGE + ".openCommit(arguments[0], 'long.txt'); return 1;", big)
        wait(self.app, "return document.getElementById('cmSideBySide') && 1", what="the commit window's side-by-side switch")
        self.run_js("const s = document.getElementById('cmSideBySide'); if (!s.checked) s.click(); return 1;")
        scroller = "document.querySelector('#commitview .cmright')"
        first = wait(self.app, f"const b = {scroller}; const v = {in_view}(b); return b.querySelector('.diffbox .dr') && v.seen.length && v;",
                     what="the side-by-side diff")
        self.assertLess(first["rows"], 2000)
        wait(self.app, f"const b = {scroller}; b.scrollTop = b.scrollHeight; return {in_view}(b).seen.includes('20000');",
             what="the commit window's last row")
        self.run_js("document.querySelector('#commitview button[data-act=\"close\"]').click(); return 1;")

    def test_6_a_commit_whose_push_is_refused_is_a_commit(self):
        # A remote whose pre-receive hook refuses every push, as a protected branch does.
        repo = os.path.join(self.sandbox.root, "pushy")
        bare = os.path.join(self.sandbox.root, "pushy.git")
        os.makedirs(repo)
        self.git(repo, "init", "-q")
        self.git(self.sandbox.root, "init", "-q", "--bare", bare)
        hook = os.path.join(bare, "hooks", "pre-receive")
        self.write(hook, "#!/bin/sh\necho 'main is protected here' >&2\nexit 1\n")
        os.chmod(hook, 0o755)
        self.git(repo, "remote", "add", "origin", bare)
        self.write(os.path.join(repo, "a.txt"), "a\n")
        self.git(repo, "add", "a.txt")
        self.run_js(PAGE + ".openCommit(arguments[0]); return 1;", repo)
        wait(self.app, "return document.getElementById('cmMessage') && !document.getElementById('commitview').classList.contains('hidden')",
             what="the commit window")
        self.run_js("const t = document.getElementById('cmMessage'); t.value = 'Add the a file';"
                    "t.dispatchEvent(new Event('input', {bubbles: true})); return 1;")
        wait(self.app, "return !document.querySelector('#commitview button[data-act=\"commit-push\"]').disabled", what="Commit and push")
        self.run_js("document.querySelector('#commitview button[data-act=\"commit-push\"]').click(); return 1;")
        note = wait(self.app, "const n = document.getElementById('cmNote')?.textContent || ''; return n.includes('push') && n;",
                    what="the commit's note")
        self.assertEqual(self.git(repo, "log", "-1", "--format=%s").strip(), "Add the a file")
        self.assertTrue(note.startswith("Committed Add the a file; the push failed: "), note)
        self.assertIn("main is protected here", note)
        entry = self.run_js("return " + PAGE + ".activity.items.find(e => e.cwd === arguments[0]) || null;", repo)
        self.assertEqual((entry["kind"], entry["text"]), ("git-error", note))
        # The commit was made, so its message is spent.
        self.assertEqual(self.run_js("return document.getElementById('cmMessage').value;"), "")
        self.run_js("document.querySelector('#commitview button[data-act=\"close\"]').click(); return 1;")


if __name__ == "__main__":
    unittest.main()
