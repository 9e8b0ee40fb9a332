"""The history viewer's commands and shelves, black-box through bt-harness on real
repositories, with the answers compared against git's own output for the same repository."""

import os
import subprocess
import unittest

from btharness import Harness
from test_git import GitTestCase, git_env

SHELF_GONE = "that shelf no longer exists - refresh"
NOT_A_REV = "that is not a commit or branch"


class HistoryViewer(GitTestCase):
    def make_repo(self):
        """main with a merge of side, a tag, a second author, pushed to origin, then one local commit."""
        g = self.repos.git
        repo = self.repos.init("r")
        bare = self.repos.bare("origin.git")
        g(repo, "remote", "add", "origin", bare)
        g(repo, "push", "-q", "-u", "origin", "main")
        g(repo, "checkout", "-q", "-b", "side")
        self.repos.write(repo, "b.txt", "b\n")
        g(repo, "add", "b.txt")
        g(repo, "-c", "user.name=Other Author", "commit", "-q", "-m", "side work", "-m", "the body")
        g(repo, "checkout", "-q", "main")
        self.repos.write(repo, "c.txt", "c\n")
        g(repo, "add", "c.txt")
        g(repo, "commit", "-q", "-m", "main work")
        g(repo, "merge", "-q", "--no-ff", "-m", "merge side", "side")
        g(repo, "tag", "stable")
        g(repo, "push", "-q", "origin", "main", "side")
        g(repo, "remote", "set-head", "origin", "main")
        self.repos.write(repo, "a.txt", "one\ntwo\n")
        g(repo, "commit", "-q", "-am", "local only")
        return repo

    def test_branches_and_authors_match_git(self):
        repo = self.make_repo()
        branches = self.h.ok("gv_branches", {"path": repo})
        theirs = self.repos.git(repo, "for-each-ref", "--format=%(refname)\t%(refname:short)\t%(objectname:short)\t"
                                "%(upstream:short)\t%(HEAD)", "refs/heads", "refs/remotes")
        expected = []
        for line in theirs.splitlines():
            full, short, obj, up, head = line.split("\t")
            if full.endswith("/HEAD"):
                continue
            expected.append((short, full.startswith("refs/remotes/"), head == "*", obj, up or None))
        self.assertEqual([(b["name"], b["remote"], b["head"], b["hash"], b["upstream"]) for b in branches], expected)
        main = next(b for b in branches if b["name"] == "main")
        self.assertEqual((main["ahead"], main["behind"], main["gone"]), (1, 0, False))
        self.assertEqual(list(main.keys()), ["name", "remote", "head", "hash", "upstream", "ahead", "behind", "gone"])

        authors = self.h.ok("gv_authors", {"path": repo})
        theirs = self.repos.git(repo, "shortlog", "-sn", "--all", "--no-merges", "HEAD")
        self.assertEqual(authors, [line.split("\t", 1)[1].strip() for line in theirs.splitlines()])
        self.assertEqual(authors, ["Test Person", "Other Author"])
        self.assertTrue(self.err("gv_branches", {"path": self.sandbox.home}))

    def test_log_matches_git(self):
        repo = self.make_repo()
        log = self.h.ok("gv_log", {"path": repo, "query": {}})
        fmt = "--format=%H%x1f%h%x1f%P%x1f%an%x1f%ae%x1f%at%x1f%s%x1e"
        theirs = self.repos.git(repo, "log", "--date-order", fmt, "--branches", "--remotes", "HEAD")
        expected = []
        for rec in theirs.split("\x1e")[:-1]:
            f = rec.lstrip("\n").split("\x1f")
            expected.append((f[0], f[1], f[2].split(), f[3], f[4], int(f[5]) * 1000, f[6]))
        self.assertEqual([(e["hash"], e["short"], e["parents"], e["author"], e["email"], e["time_ms"], e["subject"])
                          for e in log], expected)
        self.assertEqual([e["pushed"] for e in log], [False] + [True] * (len(log) - 1))
        self.assertEqual(log[0]["refs"], ["HEAD|main"])
        self.assertEqual(len(log[1]["parents"]), 2)
        self.assertIn("tag: stable", log[1]["refs"])
        self.assertIn("origin/main", log[1]["refs"])
        self.assertEqual(log[-1]["parents"], [])

        # The same query as an array of its seven values.
        side = self.h.ok("gv_log", {"path": repo, "query": ["side", None, None, None, None, None, 1]})
        self.assertEqual([e["subject"] for e in side], ["side work"])
        found = self.h.ok("gv_log", {"path": repo, "query": {"text": log[-1]["hash"][:7]}})
        self.assertEqual([e["hash"] for e in found], [log[-1]["hash"]])
        self.assertEqual(self.err("gv_log", {"path": repo, "query": {"branch": "-all"}}), NOT_A_REV)
        self.assertIn("struct LogQuery", self.err("gv_log", {"path": repo, "query": [1]}))
        self.assertEqual(self.h.ok("gv_log", {"path": self.sandbox.home, "query": {}}), [])

    def test_detail_matches_git(self):
        repo = self.make_repo()
        side = self.repos.git(repo, "rev-parse", "side").strip()
        d = self.h.ok("gv_detail", {"path": repo, "hash": side})
        f = self.repos.git(repo, "show", "-s", "--format=%H%x1f%an%x1f%ae%x1f%at%x1f%cn%x1f%ce%x1f%ct%x1f%B",
                           side).split("\x1f")
        self.assertEqual((d["hash"], d["author"], d["email"], d["author_ms"], d["committer"], d["committer_email"],
                          d["commit_ms"], d["message"]),
                         (f[0], f[1], f[2], int(f[3]) * 1000, f[4], f[5], int(f[6]) * 1000, f[7].rstrip()))
        self.assertEqual(d["message"], "side work\n\nthe body")
        theirs = self.repos.git(repo, "branch", "-a", "--contains", side, "--format=%(refname:short)")
        self.assertEqual(d["branches"], [b for b in theirs.splitlines() if not b.endswith("/HEAD")])
        self.assertEqual(sorted(d["refs"]), ["origin/side", "side"])
        tree = self.repos.git(repo, "rev-parse", "HEAD^{tree}").strip()
        self.assertEqual(self.err("gv_detail", {"path": repo, "hash": tree}), "could not read that commit")
        self.assertEqual(self.err("gv_detail", {"path": repo, "hash": "--all"}), NOT_A_REV)

    def test_blame_line_matches_git(self):
        repo = self.make_repo()
        self.repos.write(repo, "a.txt", "one\nTWO\n")
        head = self.repos.git(repo, "rev-parse", "HEAD").strip()
        for rev, line in ((None, 1), ("HEAD", 2), ("", 1), (None, 2)):
            b = self.h.ok("blame_line", {"repo": repo, "rev": rev, "file": "a.txt", "line": line})
            args = ["--literal-pathspecs", "blame", "--porcelain", "-L", f"{line},{line}"] + ([rev] if rev else [])
            theirs = self.repos.git(repo, *args, "--", "a.txt").splitlines()
            fields = {l.split(" ", 1)[0]: l.split(" ", 1)[1] for l in theirs[1:] if " " in l and not l.startswith("\t")}
            want_hash = theirs[0].split()[0]
            uncommitted = set(want_hash) == {"0"}
            self.assertEqual((b["hash"], b["short"], b["author"], b["summary"], b["uncommitted"]),
                             (want_hash, want_hash[:8], fields["author"], fields["summary"], uncommitted), (rev, line))
            # A line not committed yet is dated when blame runs, which is a moment apart here.
            want_ms = int(fields["author-time"]) * 1000
            if uncommitted:
                self.assertLessEqual(abs(b["time_ms"] - want_ms), 5000, (rev, line))
            else:
                self.assertEqual(b["time_ms"], want_ms, (rev, line))
        self.assertEqual(self.h.ok("blame_line", {"repo": repo, "rev": "HEAD", "file": "a.txt", "line": 2})["hash"],
                         head)
        self.assertTrue(self.h.ok("blame_line", {"repo": repo, "file": "a.txt", "line": 2})["uncommitted"])
        self.assertEqual(self.err("blame_line", {"repo": repo, "rev": "-x", "file": "a.txt", "line": 1}), NOT_A_REV)
        self.assertTrue(self.err("blame_line", {"repo": repo, "file": "a.txt", "line": 0}))


class Shelves(GitTestCase):
    def test_save_list_apply_drop_by_hash_leave_outside_stash(self):
        g = self.repos.git
        repo = self.repos.init("r", {"a.txt": "one\n", "b.txt": "b\n"})
        self.assertEqual(self.err("shelf_save", {"repo": repo, "name": "x", "paths": ["a.txt"]}),
                         "git made no stash - were the files unchanged?")
        self.repos.write(repo, "a.txt", "changed\n")
        self.repos.write(repo, "new file.txt", "new\n")
        self.repos.write(repo, "b.txt", "changed b\n")
        sid = self.h.ok("shelf_save", {"repo": repo, "name": "  my shelf\nsecond", "paths": ["a.txt", "new file.txt"]})
        self.assertEqual(sid, g(repo, "rev-parse", "refs/stash").strip())
        self.assertFalse(os.path.exists(os.path.join(repo, "new file.txt")))
        g(repo, "stash", "push", "-q", "-m", "outside", "--", "b.txt")
        shelves = self.h.ok("shelf_list", {"repo": repo})
        self.assertEqual([(s["id"], s["name"]) for s in shelves], [(sid, "my shelf")])
        self.assertEqual(shelves[0]["files"], [{"status": "M", "path": "a.txt"},
                                               {"status": "A", "path": "new file.txt"}])
        outcome = self.h.ok("shelf_apply", {"repo": repo, "id": sid})
        self.assertEqual(outcome, {"conflicts": False, "message": "Changes are back in the working tree."})
        with open(os.path.join(repo, "new file.txt")) as f:
            self.assertEqual(f.read(), "new\n")
        self.assertEqual(self.err("shelf_apply", {"repo": repo, "id": sid}), SHELF_GONE)
        self.assertEqual(self.err("shelf_drop", {"repo": repo, "id": sid}), SHELF_GONE)
        again = self.h.ok("shelf_save", {"repo": repo, "name": "", "paths": ["a.txt"]})
        self.assertEqual(self.h.ok("shelf_list", {"repo": repo})[0]["name"], "changes")
        self.assertIsNone(self.h.ok("shelf_drop", {"repo": repo, "id": again}))
        self.assertEqual(self.h.ok("shelf_list", {"repo": repo}), [])
        self.assertEqual(g(repo, "stash", "list", "--format=%gs").strip(), "On main: outside")
        self.assertEqual(self.err("shelf_save", {"repo": repo, "name": "x", "paths": []}), "nothing to shelve")
        self.assertEqual(self.h.ok("shelf_list", {"repo": self.sandbox.home}), [])


class Conflicts(GitTestCase):
    def setUp(self):
        super().setUp()
        # A temporary folder of the test's own, so the check for left-over merge folders sees only this run.
        self.h.close()
        self.tmp = os.path.join(self.sandbox.root, "tmp")
        os.makedirs(self.tmp)
        env = git_env(self.sandbox)
        env["TMPDIR"] = self.tmp
        self.h = Harness(self.sandbox, env=env)

    def conflicted(self, ours, theirs, base="a\nb\nc\n", name="r"):
        """f.txt changed on main (ours) and on side (theirs), side merged into main and stopped."""
        g = self.repos.git
        repo = self.repos.init(name, {"f.txt": base})
        g(repo, "checkout", "-q", "-b", "side")
        self.repos.write(repo, "f.txt", theirs)
        g(repo, "commit", "-q", "-am", "theirs")
        g(repo, "checkout", "-q", "main")
        self.repos.write(repo, "f.txt", ours)
        g(repo, "commit", "-q", "-am", "ours")
        merged = subprocess.run(["git", "merge", "-q", "side"], cwd=repo, env=self.repos.env, capture_output=True)
        self.assertNotEqual(merged.returncode, 0)
        return repo

    def unmerged(self, repo):
        return self.repos.git(repo, "ls-files", "-u", "--", "f.txt")

    def test_view_matches_the_stages_and_take_settles_a_side(self):
        repo = self.conflicted("a\nOURS\nc\n", "a\nTHEIRS\nc\n")
        view = self.h.ok("conflict_read", {"repo": repo, "file": "f.txt"})
        self.assertEqual(view, {"path": "f.txt", "kind": "text", "conflicts": 1, "blocks": [
            {"type": "text", "lines": ["a"]},
            {"type": "conflict", "ours": ["OURS"], "base": ["b"], "theirs": ["THEIRS"]},
            {"type": "text", "lines": ["c"]}]})
        self.assertEqual(list(view.keys()), ["path", "kind", "blocks", "conflicts"])
        # The sides the view shows are git's own stages.
        for stage, side in ((1, "base"), (2, "ours"), (3, "theirs")):
            text = self.repos.git(repo, "show", f":{stage}:f.txt")
            self.assertIn(view["blocks"][1][side][0], text.splitlines())

        self.assertEqual(self.err("conflict_take", {"repo": repo, "file": "f.txt", "side": "Theirs"}),
                         "unknown side Theirs")
        self.assertTrue(self.unmerged(repo))
        self.assertIsNone(self.h.ok("conflict_take", {"repo": repo, "file": "f.txt", "side": "theirs"}))
        self.assertEqual(self.unmerged(repo), "")
        with open(os.path.join(repo, "f.txt")) as f:
            self.assertEqual(f.read(), "a\nTHEIRS\nc\n")
        self.assertEqual(self.repos.git(repo, "show", ":f.txt"), "a\nTHEIRS\nc\n")
        self.sandbox.wait_logged(f"INFO  git   conflict settled (theirs) in {repo}")
        self.assertEqual(self.err("conflict_read", {"repo": repo, "file": "f.txt"}),
                         "this file is not in conflict any more - refresh")

    def test_resolve_with_chosen_lines_keeps_the_line_ends(self):
        repo = self.conflicted("a\r\nOURS\r\nc\r\n", "a\r\nTHEIRS\r\nc\r\n", base="a\r\nb\r\nc\r\n")
        view = self.h.ok("conflict_read", {"repo": repo, "file": "f.txt"})
        self.assertFalse(any(line.endswith("\r") for b in view["blocks"] for k in ("lines", "ours", "base", "theirs")
                             for line in b.get(k, [])))
        lines = []
        for block in view["blocks"]:
            lines += block["lines"] if block["type"] == "text" else block["theirs"] + block["ours"]
        self.assertIsNone(self.h.ok("conflict_resolve", {"repo": repo, "file": "f.txt", "lines": lines}))
        expected = "a\r\nTHEIRS\r\nOURS\r\nc\r\n"
        with open(os.path.join(repo, "f.txt"), newline="") as f:
            self.assertEqual(f.read(), expected)
        self.assertEqual(self.unmerged(repo), "")
        self.assertEqual(self.repos.git(repo, "show", ":f.txt"), expected)
        self.sandbox.wait_logged(f"INFO  git   conflict resolved in {repo}")
        self.repos.git(repo, "commit", "-q", "--no-edit")

    def test_paths_outside_are_refused_and_nothing_is_left_behind(self):
        repo = self.conflicted("a\nOURS\nc\n", "a\nTHEIRS\nc\n")
        os.symlink(self.sandbox.root, os.path.join(repo, "out"))
        for file in ("../outside.txt", "/etc/passwd", "./f.txt", "out/escape.txt"):
            with self.subTest(file=file):
                self.assertEqual(self.err("conflict_resolve", {"repo": repo, "file": file, "lines": ["x"]}),
                                 "that path is not inside the repository")
                self.assertEqual(self.err("conflict_take", {"repo": repo, "file": file, "side": "ours"}),
                                 "that path is not inside the repository")
        self.assertFalse(os.path.exists(os.path.join(self.repos.root, "outside.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.sandbox.root, "escape.txt")))
        self.assertTrue(self.unmerged(repo))
        gone = os.path.join(self.sandbox.root, "gone")
        self.assertEqual(self.err("conflict_take", {"repo": gone, "file": "f.txt", "side": "ours"}),
                         "That folder no longer exists.")
        self.h.ok("conflict_read", {"repo": repo, "file": "f.txt"})
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith("bt-merge-")], [])

    def test_deleted_and_binary_kinds(self):
        g = self.repos.git
        repo = self.repos.init("d", {"f.txt": "a\n", "bin.dat": b"x\0y"})
        g(repo, "checkout", "-q", "-b", "side")
        os.remove(os.path.join(repo, "f.txt"))
        self.repos.write(repo, "bin.dat", b"theirs\0")
        g(repo, "commit", "-q", "-am", "side")
        g(repo, "checkout", "-q", "main")
        self.repos.write(repo, "f.txt", "changed\n")
        self.repos.write(repo, "bin.dat", b"ours\0")
        g(repo, "commit", "-q", "-am", "main")
        subprocess.run(["git", "merge", "-q", "side"], cwd=repo, env=self.repos.env, capture_output=True)
        self.assertEqual(self.h.ok("conflict_read", {"repo": repo, "file": "f.txt"}),
                         {"path": "f.txt", "kind": "deleted-by-them", "blocks": [], "conflicts": 0})
        self.assertEqual(self.h.ok("conflict_read", {"repo": repo, "file": "bin.dat"})["kind"], "binary")
        self.assertIsNone(self.h.ok("conflict_take", {"repo": repo, "file": "f.txt", "side": "theirs"}))
        self.assertFalse(os.path.exists(os.path.join(repo, "f.txt")))
        self.assertEqual(g(repo, "ls-files", "--stage", "--", "f.txt"), "")
        self.assertIsNone(self.h.ok("conflict_take", {"repo": repo, "file": "bin.dat", "side": "ours"}))
        self.assertEqual(g(repo, "show", ":bin.dat", raw=True), b"ours\0")


if __name__ == "__main__":
    unittest.main()
