"""The git panel's commands, black-box through bt-harness on real repositories, with the
answers compared against git's own output for the same files and commits."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from btharness import Harness, Sandbox

GIT_ENV_DROP = ("GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE")


def git_env(sandbox):
    env = sandbox.env(GIT_CONFIG_NOSYSTEM="1")
    for name in GIT_ENV_DROP:
        env.pop(name, None)
    return env


def configure(sandbox):
    with open(os.path.join(sandbox.home, ".gitconfig"), "w") as f:
        f.write("[user]\n\tname = Test Person\n\temail = test@example.com\n"
                "[init]\n\tdefaultBranch = main\n[commit]\n\tgpgsign = false\n"
                "[core]\n\tautocrlf = false\n[advice]\n\tdetachedHead = false\n")


class Repos:
    """Repositories under the sandbox, and git run by hand with the sandbox's configuration."""

    def __init__(self, sandbox):
        self.sandbox = sandbox
        self.env = git_env(sandbox)
        self.root = os.path.join(sandbox.root, "work")
        os.makedirs(self.root, exist_ok=True)

    def git(self, cwd, *args, input=None, raw=False):
        out = subprocess.run(["git", *args], cwd=cwd, env=self.env, input=input,
                             capture_output=True, check=True)
        return out.stdout if raw else out.stdout.decode("utf-8", "replace")

    def init(self, name, files=None, message="first"):
        path = os.path.join(self.root, name)
        os.makedirs(path)
        self.git(path, "init", "-q")
        for rel, text in (files or {"a.txt": "one\n"}).items():
            self.write(path, rel, text)
        self.git(path, "add", "-A")
        self.git(path, "commit", "-q", "-m", message)
        return path

    def bare(self, name):
        path = os.path.join(self.root, name)
        self.git(self.root, "init", "-q", "--bare", path)
        return path

    @staticmethod
    def write(repo, rel, text):
        full = os.path.join(repo, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)


def sides(view):
    """The old and new file texts a side-by-side view shows, rebuilt from its rows."""
    old = [r["left"] for r in view["rows"] if r["left"]]
    new = [r["right"] for r in view["rows"] if r["right"]]
    assert [s["no"] for s in old] == list(range(1, len(old) + 1)), old
    assert [s["no"] for s in new] == list(range(1, len(new) + 1)), new
    return [s["text"] for s in old], [s["text"] for s in new]


def lines(text):
    return text.split("\n")[:-1] if text.endswith("\n") else text.split("\n") if text else []


ODD_NAMES = ["with blank.txt", 'quote"d.txt', "line\nbreak.txt", "caf\u00e9 \u00fc.txt", "-x*.txt", "-xa.txt"]


class GitTestCase(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        configure(self.sandbox)
        self.repos = Repos(self.sandbox)
        self.h = Harness(self.sandbox, env=git_env(self.sandbox))

    def tearDown(self):
        self.h.close()
        self.sandbox.close()

    def err(self, cmd, args):
        answer = self.h.call(cmd, args)
        self.assertIn("err", answer, answer)
        return answer["err"]


class Repositories(GitTestCase):
    def test_repo_root_of(self):
        repo = self.repos.init("r")
        os.makedirs(os.path.join(repo, "sub", "deeper"))
        self.assertEqual(self.h.ok("repo_root_of", {"cwd": os.path.join(repo, "sub", "deeper")}),
                         os.path.realpath(repo))
        for cwd in (os.path.join(repo, "a.txt"), os.path.join(repo, "missing"), self.sandbox.home, "a\u0000b"):
            self.assertIsNone(self.h.ok("repo_root_of", {"cwd": cwd}), cwd)

    def test_a_folder_that_is_not_there_is_named_so(self):
        repo = self.repos.init("r")
        history = os.path.join(self.sandbox.data, "history")
        before = sorted(os.listdir(history)) if os.path.isdir(history) else []
        for folder in (os.path.join(repo, "missing"), "relative/folder", os.path.join(repo, "a.txt"), ""):
            for cmd, args in (("work_status", {"repo": folder}), ("git_log", {"path": folder}),
                              ("work_commit", {"repo": folder, "message": "m", "push": False}),
                              ("gv_branches", {"path": folder}), ("history_snapshot", {"folder": folder, "label": "x"})):
                with self.subTest(cmd=cmd, folder=folder):
                    expected = ("That folder is not a full path (one that starts with /)."
                                if folder == "relative/folder" else "That folder no longer exists.")
                    self.assertEqual(self.err(cmd, args), expected)
        after = sorted(os.listdir(history)) if os.path.isdir(history) else []
        self.assertEqual([n for n in after if n.endswith(".git")], [n for n in before if n.endswith(".git")])

    def test_git_repos_lists_each_repository_with_its_state(self):
        plain = self.repos.init("plain")
        ahead = self.repos.init("nested/ahead")
        bare = self.repos.bare("ahead.git")
        self.repos.git(ahead, "remote", "add", "origin", bare)
        self.repos.git(ahead, "push", "-q", "-u", "origin", "main")
        self.repos.write(ahead, "b.txt", "b\n")
        self.repos.git(ahead, "add", "b.txt")
        self.repos.git(ahead, "commit", "-q", "-m", "second")
        self.repos.write(plain, "new one.txt", "x\n")
        self.repos.write(plain, "a.txt", "changed\n")
        self.repos.init("node_modules/hidden")
        linked = os.path.join(self.sandbox.root, "linked-plain")
        os.symlink(plain, linked)
        answer = self.h.ok("git_repos", {"roots": [self.repos.root, self.repos.root + "/", plain, linked]})
        by_name = {r["name"]: r for r in answer}
        self.assertEqual(sorted(by_name), ["ahead", "plain"])
        self.assertEqual(list(answer[0].keys()), ["path", "name", "branch", "detached", "upstream", "ahead", "behind",
                                                   "changes", "last_commit", "last_change_ms", "has_remote", "error"])
        a = by_name["ahead"]
        self.assertEqual((a["branch"], a["upstream"], a["ahead"], a["behind"], a["changes"], a["has_remote"]),
                         ("main", "origin/main", 1, 0, 0, True))
        self.assertEqual(a["last_commit"]["hash"], self.repos.git(ahead, "rev-parse", "HEAD").strip())
        self.assertFalse(a["last_commit"]["pushed"])
        p = by_name["plain"]
        self.assertEqual((p["changes"], p["upstream"], p["has_remote"], p["error"]), (2, None, False, None))
        self.assertGreater(p["last_change_ms"], p["last_commit"]["time_ms"] - 1)

    def test_git_log_matches_git(self):
        repo = self.repos.init("r")
        for i in range(3):
            self.repos.write(repo, f"f{i}.txt", str(i))
            self.repos.git(repo, "add", ".")
            self.repos.git(repo, "commit", "-q", "-m", f"subject {i}", "-m", f"body {i}\n\nmore")
        answer = self.h.ok("git_log", {"path": repo, "n": 3})
        ours = [(c["hash"], c["short"], c["subject"], c["body"], c["author"], c["time_ms"] // 1000) for c in answer]
        theirs = self.repos.git(repo, "log", "-n3", "--format=%H%x1f%h%x1f%s%x1f%b%x1f%an%x1f%ct%x1e")
        expected = []
        for rec in theirs.split("\x1e")[:-1]:
            f = rec.lstrip("\n").split("\x1f")
            expected.append((f[0], f[1], f[2], f[3].strip(), f[4], int(f[5])))
        self.assertEqual(ours, expected)
        self.assertTrue(all(not c["pushed"] for c in answer))
        self.assertEqual(self.h.ok("git_log", {"path": repo, "n": 0}), [])
        self.assertEqual(len(self.h.ok("git_log", {"path": repo})), 4)
        fresh = os.path.join(self.repos.root, "fresh")
        os.makedirs(fresh)
        self.repos.git(fresh, "init", "-q")
        self.assertIn("does not have any commits", self.err("git_log", {"path": fresh}))


class WorkingTree(GitTestCase):
    def test_status_lists_odd_names_whole_and_each_can_be_staged(self):
        repo = self.repos.init("r")
        for name in ODD_NAMES:
            self.repos.write(repo, name, name + "\n")
        self.repos.write(repo, "a.txt", "changed\n")
        status = self.h.ok("work_status", {"repo": repo})
        self.assertEqual((status["repo"], status["branch"], status["detached"], status["upstream"], status["operation"]),
                         (repo, "main", False, None, None))
        ours = {(f["path"], f["staged"], f["unstaged"]) for f in status["files"]}
        theirs = set()
        for rec in self.repos.git(repo, "status", "--porcelain", "-z", "--untracked-files=all").split("\0")[:-1]:
            xy, path = rec[:2], rec[3:]
            theirs.add((path, "" if xy[0] in " ?" else xy[0], "?" if xy == "??" else xy[1].strip()))
        self.assertEqual(ours, theirs)

        # A name that is a pattern is staged alone.
        self.h.ok("work_stage", {"repo": repo, "paths": ["-x*.txt"], "staged": True})
        self.assertEqual(self.repos.git(repo, "diff", "--cached", "--name-only", "-z"), "-x*.txt\0")
        self.h.ok("work_stage", {"repo": repo, "paths": ["line\nbreak.txt", "caf\u00e9 \u00fc.txt"], "staged": True})
        staged = {f["path"] for f in self.h.ok("work_status", {"repo": repo})["files"] if f["staged"]}
        self.assertEqual(staged, {"-x*.txt", "line\nbreak.txt", "caf\u00e9 \u00fc.txt"})
        self.h.ok("work_stage", {"repo": repo, "paths": ["-x*.txt"], "staged": False})
        self.assertEqual(set(self.repos.git(repo, "diff", "--cached", "--name-only", "-z").split("\0")[:-1]),
                         {"line\nbreak.txt", "caf\u00e9 \u00fc.txt"})
        self.assertIn("invalid args `paths`", self.err("work_stage", {"repo": repo, "paths": ["a\u0000b"], "staged": True}))

    def test_work_diff_shows_what_git_shows(self):
        repo = self.repos.init("r", {"code.py": "".join(f"line {i}\n" for i in range(30)),
                                     "line\nbreak.txt": "a\n"})
        new = "".join(f"line {i}\n" if i % 7 else f"  LINE {i}  \n" for i in range(32))
        self.repos.write(repo, "code.py", new)
        view = self.h.ok("work_diff", {"repo": repo, "file": "code.py", "staged": False, "ignoreWs": False})
        self.assertEqual((view["old_path"], view["new_path"], view["base"], view["binary"], view["note"]),
                         ("code.py", "code.py", "staged", False, None))
        old_side, new_side = sides(view)
        self.assertEqual(old_side, lines(self.repos.git(repo, "show", ":code.py")))
        self.assertEqual(new_side, lines(new))

        self.repos.git(repo, "add", "code.py")
        view = self.h.ok("work_diff", {"repo": repo, "file": "code.py", "staged": True, "ignoreWs": True})
        self.assertEqual(view["base"], "HEAD")
        self.assertEqual(sides(view)[0], lines(self.repos.git(repo, "show", "HEAD:code.py")))

        self.repos.write(repo, "line\nbreak.txt", "b\n")
        view = self.h.ok("work_diff", {"repo": repo, "file": "line\nbreak.txt", "staged": False, "ignoreWs": False})
        self.assertEqual(sides(view), (["a"], ["b"]))

        self.repos.write(repo, "new file.txt", "x\r\ny\nz\n")
        view = self.h.ok("work_diff", {"repo": repo, "file": "new file.txt", "staged": False, "ignoreWs": False})
        self.assertEqual((view["base"], [r["kind"] for r in view["rows"]], sides(view)[1]),
                         ("", ["add", "add", "add"], ["x", "y", "z"]))
        self.assertEqual(self.err("work_diff", {"repo": repo, "file": "../etc", "staged": False, "ignoreWs": False}),
                         "read ../etc: that path is not inside the folder")

    def test_hunks_and_staging_one_of_them(self):
        text = "".join(f"line {i}\n" for i in range(1, 41))
        repo = self.repos.init("r", {"f.txt": text})
        self.repos.write(repo, "f.txt", text.replace("line 3\n", "LINE 3\n").replace("line 30\n", "LINE 30\nextra\n"))
        answer = self.h.ok("work_hunks", {"repo": repo, "file": "f.txt", "staged": False})
        self.assertEqual((answer["path"], answer["staged"], answer["note"]), ("f.txt", False, None))
        numstat = self.repos.git(repo, "diff", "--numstat", "--", "f.txt").split()
        self.assertEqual([sum(h["adds"] for h in answer["hunks"]), sum(h["dels"] for h in answer["hunks"])],
                         [int(numstat[0]), int(numstat[1])])
        theirs = [l for l in self.repos.git(repo, "diff", "-U3", "--", "f.txt").split("\n") if l.startswith("@@ ")]
        self.assertEqual([h["header"] for h in answer["hunks"]], theirs)

        second = answer["hunks"][1]
        self.assertEqual(self.err("work_apply_hunks", {"repo": repo, "file": "f.txt", "staged": False,
                                                       "picks": [1], "headers": ["@@ -1,1 +1,1 @@"]}),
                         "the file changed since it was shown - refresh")
        self.assertEqual(self.repos.git(repo, "diff", "--cached"), "")
        self.assertIsNone(self.h.ok("work_apply_hunks", {"repo": repo, "file": "f.txt", "staged": False,
                                                         "picks": [1], "headers": [second["header"]]}))
        cached = self.repos.git(repo, "diff", "--cached", "-U0")
        self.assertIn("+LINE 30\n+extra\n", cached)
        self.assertNotIn("LINE 3\n", cached)
        staged = self.h.ok("work_hunks", {"repo": repo, "file": "f.txt", "staged": True})
        self.assertEqual(len(staged["hunks"]), 1)
        self.assertIn("invalid args `picks`", self.err("work_apply_hunks", {"repo": repo, "file": "f.txt",
                                                                           "staged": False, "picks": [-1], "headers": []}))


class CommitAndRemote(GitTestCase):
    def test_commit_with_and_without_push_to_a_bare_remote(self):
        repo = self.repos.init("r")
        bare = self.repos.bare("origin.git")
        self.repos.git(repo, "remote", "add", "origin", bare)
        self.assertEqual(self.err("work_commit", {"repo": repo, "message": "  ", "push": False}),
                         "write a commit message first")
        self.assertEqual(self.err("work_commit", {"repo": repo, "message": "m", "push": False}),
                         "nothing is staged - tick the files or hunks to commit")
        self.repos.write(repo, "b.txt", "b\n")
        self.h.ok("work_stage", {"repo": repo, "paths": ["b.txt"], "staged": True})
        head = lambda: self.repos.git(repo, "log", "-1", "--format=%h").strip()
        reply = self.h.ok("work_commit", {"repo": repo, "message": "\n add b \n", "push": False})
        self.assertEqual(reply, {"committed": {"hash": head(), "subject": "add b"}, "pushed": False, "push_error": None})
        self.repos.write(repo, "c.txt", "c\n")
        self.h.ok("work_stage", {"repo": repo, "paths": ["c.txt"], "staged": True})
        reply = self.h.ok("work_commit", {"repo": repo, "message": "add c", "push": True})
        self.assertEqual(reply, {"committed": {"hash": head(), "subject": "add c"}, "pushed": True, "push_error": None})
        self.assertEqual(self.repos.git(bare, "rev-parse", "main"), self.repos.git(repo, "rev-parse", "HEAD"))
        log = self.sandbox.log_text()
        self.assertIn(f"INFO  git   commit {repo} ok: ", log)
        self.assertIn(f"INFO  git   push {repo} ok", log)
        self.assertIn(f"WARN  git   commit {repo} failed: write a commit message first", log)

    def test_fetch_pull_push_and_reword(self):
        repo = self.repos.init("r")
        bare = self.repos.bare("origin.git")
        self.repos.git(repo, "remote", "add", "origin", bare)
        self.repos.git(repo, "push", "-q", "-u", "origin", "main")
        other = os.path.join(self.repos.root, "other")
        self.repos.git(self.repos.root, "clone", "-q", bare, other)
        self.repos.write(other, "o.txt", "o\n")
        self.repos.git(other, "add", ".")
        self.repos.git(other, "commit", "-q", "-m", "from other")
        self.repos.git(other, "push", "-q")

        fetched = self.h.ok("git_action", {"path": repo, "action": "fetch"})
        self.assertEqual(fetched, "fetched")
        self.assertEqual(self.h.ok("repo_root_of", {"cwd": repo}), os.path.realpath(repo))
        pulled = self.h.ok("git_action", {"path": repo, "action": "pull"})
        self.assertIn("Fast-forward", pulled)
        self.assertEqual(self.repos.git(repo, "rev-parse", "HEAD"), self.repos.git(other, "rev-parse", "HEAD"))
        self.assertEqual(self.h.ok("git_action", {"path": repo, "action": "pull"}), "Already up to date.\n")

        for name in ("x", "y", "z"):
            self.repos.write(repo, name, name)
            self.repos.git(repo, "add", ".")
            self.repos.git(repo, "commit", "-q", "-m", "add " + name)
        self.repos.write(repo, "x", "uncommitted")
        before = self.repos.git(repo, "log", "-4", "--format=%T %an %ae %ad")
        target = self.repos.git(repo, "rev-parse", "--short", "HEAD~2").strip()
        self.assertEqual(self.err("git_action", {"path": repo, "action": "reword", "hash": "HEAD~3", "message": "m"}),
                         "this commit is already on a remote; rewording it would need a force-push, so it is not allowed here")
        short = self.h.ok("git_action", {"path": repo, "action": "reword", "hash": target, "message": "better words"})
        self.assertEqual(short, self.repos.git(repo, "rev-parse", "--short", "HEAD").strip())
        self.assertEqual(self.repos.git(repo, "log", "-4", "--format=%T %an %ae %ad"), before)
        self.assertEqual(self.repos.git(repo, "log", "-4", "--format=%s").split("\n")[:4],
                         ["add z", "add y", "better words", "from other"])
        self.assertEqual(self.repos.git(repo, "reflog", "-1", "--format=%gs").strip(), "brambletide: reword commit message")
        with open(os.path.join(repo, "x")) as f:
            self.assertEqual(f.read(), "uncommitted")

        pushed = self.h.ok("git_action", {"path": repo, "action": "push"})
        self.assertTrue(pushed)
        self.assertEqual(self.repos.git(bare, "rev-parse", "main"), self.repos.git(repo, "rev-parse", "HEAD"))
        self.assertEqual(self.err("git_action", {"path": repo, "action": "Fetch"}), "unknown git action Fetch")
        self.sandbox.wait_logged(f"WARN  git   Fetch {repo} failed: unknown git action Fetch")
        self.sandbox.wait_logged(f"INFO  git   fetch {repo} ok: fetched")

    def test_credentials_in_an_address_never_reach_the_page_or_the_log(self):
        # A remote that echoes its address with the credential in it, as some servers and
        # older gits do: a git wrapper answers fetch and push that way.
        repo = self.repos.init("r")
        self.repos.git(repo, "remote", "add", "origin", "https://bob:s3cret@example.com/x.git")
        wrap = os.path.join(self.sandbox.root, "wrap")
        os.makedirs(wrap)
        real = shutil.which("git")
        with open(os.path.join(wrap, "git"), "w") as f:
            f.write("#!/bin/sh\n"
                    'for a in "$@"; do case "$a" in fetch|push)\n'
                    "  echo \"fatal: repository 'https://bob:s3cret@example.com/x.git/' not found\" >&2; exit 128;;\n"
                    "esac; done\n"
                    f'exec "{real}" "$@"\n')
        os.chmod(os.path.join(wrap, "git"), 0o755)
        env = git_env(self.sandbox)
        env["PATH"] = wrap + os.pathsep + env.get("PATH", "")
        self.h.close()
        self.h = Harness(self.sandbox, env=env)
        self.assertEqual(self.err("git_action", {"path": repo, "action": "fetch"}),
                         "fatal: repository 'https://example.com/x.git/' not found")
        self.assertEqual(self.err("git_action", {"path": repo, "action": "push"}),
                         "fatal: repository 'https://example.com/x.git/' not found")
        self.repos.write(repo, "b.txt", "b\n")
        self.repos.git(repo, "add", "b.txt")
        reply = self.h.ok("work_commit", {"repo": repo, "message": "b", "push": True})
        self.assertEqual((reply["committed"]["subject"], reply["pushed"], reply["push_error"]),
                         ("b", False, "fatal: repository 'https://example.com/x.git/' not found"))
        log = self.sandbox.log_text()
        self.assertIn("WARN  git   push ", log)
        self.assertNotIn("s3cret", log)


class CommitFiles(GitTestCase):
    def test_gv_files_and_gv_diff_match_git(self):
        repo = self.repos.init("r", {"keep.txt": "k\n", "old name.txt": "".join(f"{i}\n" for i in range(20)),
                                     "caf\u00e9.txt": "c\n"})
        root = self.repos.git(repo, "rev-parse", "HEAD").strip()
        self.repos.git(repo, "mv", "old name.txt", "new name.txt")
        self.repos.write(repo, "new name.txt", "".join(f"{i}\n" for i in range(21)))
        self.repos.write(repo, "keep.txt", "k2\n")
        self.repos.write(repo, "line\nbreak.txt", "nl\n")
        self.repos.git(repo, "rm", "-q", "caf\u00e9.txt")
        self.repos.git(repo, "add", "-A")
        self.repos.git(repo, "commit", "-q", "-m", "second")
        head = self.repos.git(repo, "rev-parse", "HEAD").strip()

        files = self.h.ok("gv_files", {"path": repo, "hash": head})
        pieces = self.repos.git(repo, "diff-tree", "-r", "--name-status", "-z", "-M", root, head).split("\0")[:-1]
        expected, i = [], 0
        while i < len(pieces):
            status = pieces[i][0]
            if status in "RC":
                expected.append({"status": status, "path": pieces[i + 2], "old_path": pieces[i + 1]})
                i += 3
            else:
                expected.append({"status": status, "path": pieces[i + 1], "old_path": None})
                i += 2
        self.assertEqual(files, expected)
        self.assertIn({"status": "R", "path": "new name.txt", "old_path": "old name.txt"}, files)

        view = self.h.ok("gv_diff", {"path": repo, "hash": head, "file": "new name.txt", "oldFile": "old name.txt",
                                     "ignoreWs": False})
        self.assertEqual(view["base"], root[:8])
        self.assertEqual(sides(view), (lines(self.repos.git(repo, "show", f"{root}:old name.txt")),
                                       lines(self.repos.git(repo, "show", f"{head}:new name.txt"))))

        root_files = self.h.ok("gv_files", {"path": repo, "hash": root})
        self.assertEqual(sorted(f["path"] for f in root_files), ["caf\u00e9.txt", "keep.txt", "old name.txt"])
        self.assertTrue(all(f["status"] == "A" for f in root_files))
        view = self.h.ok("gv_diff", {"path": repo, "hash": root, "file": "keep.txt", "ignoreWs": True})
        self.assertEqual((view["base"], sides(view)), ("", ([], ["k"])))

        # A file named like a pattern is diffed alone.
        self.repos.write(repo, "*.txt", "star\n")
        self.repos.write(repo, "keep.txt", "k3\n")
        self.repos.git(repo, "add", "-A")
        self.repos.git(repo, "commit", "-q", "-m", "star")
        view = self.h.ok("gv_diff", {"path": repo, "hash": "HEAD", "file": "*.txt", "ignoreWs": False})
        self.assertEqual(sides(view), ([], ["star"]))

        self.repos.git(repo, "commit", "-q", "--allow-empty", "-m", "empty")
        self.assertEqual(self.h.ok("gv_files", {"path": repo, "hash": "HEAD"}), [])
        self.assertEqual(self.err("gv_files", {"path": repo, "hash": "0123abcd"}), "No commit with that hash in this repository.")


class RefusedBeforeGit(unittest.TestCase):
    def test_revisions_that_look_like_options_never_start_git(self):
        sandbox = Sandbox()
        configure(sandbox)
        try:
            repos = Repos(sandbox)
            repo = repos.init("r")
            wrap = os.path.join(sandbox.root, "wrap")
            os.makedirs(wrap)
            calls = os.path.join(sandbox.root, "git-calls")
            real = shutil.which("git")
            with open(os.path.join(wrap, "git"), "w") as f:
                f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{calls}"\nexec "{real}" "$@"\n')
            os.chmod(os.path.join(wrap, "git"), 0o755)
            env = git_env(sandbox)
            env["PATH"] = wrap + os.pathsep + env.get("PATH", "")
            def recorded():
                if not os.path.exists(calls):
                    return ""
                with open(calls) as f:
                    return f.read()

            with Harness(sandbox, env=env) as h:
                before = recorded()
                refusals = [
                    ("gv_files", {"path": repo, "hash": "--output=/tmp/x"}),
                    ("gv_files", {"path": repo, "hash": "-x"}),
                    ("gv_diff", {"path": repo, "hash": "-p", "file": "a.txt", "ignoreWs": False}),
                    ("gv_diff", {"path": repo, "hash": "HEAD main", "file": "a.txt", "ignoreWs": False}),
                    ("git_action", {"path": repo, "action": "reword", "hash": "--all", "message": "m"}),
                    ("git_action", {"path": repo, "action": "reword", "hash": "HEAD\n", "message": "m"}),
                ]
                for cmd, args in refusals:
                    answer = h.call(cmd, args)
                    self.assertEqual(answer.get("err"), "that is not a commit or branch", (cmd, args))
                self.assertEqual(recorded(), before)
                # The wrapper does record what does reach git.
                h.ok("gv_files", {"path": repo, "hash": "HEAD"})
                # The fixed options first, then those that keep the repository's own programs
                # from running in a reading command, then the command.
                self.assertRegex(recorded()[len(before):],
                                 r"-c core\.fsmonitor=false -c protocol\.ext\.allow=never (-c \S+ )*rev-list --parents -n1 HEAD\n")
        finally:
            sandbox.close()


if __name__ == "__main__":
    unittest.main()
