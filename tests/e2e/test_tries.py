"""Tries end to end through bt-harness: the real Claude Code (pinned under tests/claude) makes
three tries of one prompt in worktrees of a real repository, each given a different change by
the scripted model server; the tries are compared from their fork point, one is taken into the
main folder, worktrees are removed; and a judge job compares tries with the real Claude Code,
which is refused a git diff that would write a file."""

import glob
import json
import os
import subprocess
import sys
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stubs", "model-server"))

import btharness  # noqa: E402
from model_server import ModelServer, claude_env, claude_program, prepare_claude_home, text, tool_use  # noqa: E402

REMOVE_REFUSED = "only worktrees under .claude/worktrees of this repository can be removed here"
CHANGED_SINCE = "changed in the main folder since the tries started - not touched"


def git(folder, *args):
    env = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_AUTHOR_NAME="T", GIT_AUTHOR_EMAIL="t@example.com",
               GIT_COMMITTER_NAME="T", GIT_COMMITTER_EMAIL="t@example.com")
    r = subprocess.run(["git", "-c", "core.autocrlf=false", "-c", "commit.gpgsign=false", *args], cwd=folder, env=env,
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise AssertionError("git %s: %s" % (" ".join(args), r.stderr))
    return r.stdout


def write(path, body):
    with open(path, "w", encoding="utf-8") as f:
        f.write(body)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def numstat_sums(folder, base, tree):
    added = deleted = 0
    for line in git(folder, "diff", "--numstat", base, tree).splitlines():
        a, d, _ = line.split("\t", 2)
        added += int(a) if a != "-" else 0
        deleted += int(d) if d != "-" else 0
    return added, deleted


@unittest.skipUnless(claude_program(), "Claude Code is not installed under tests/claude (npm ci)")
class RealTries(unittest.TestCase):
    def setUp(self):
        self.sandbox = btharness.Sandbox()
        self.repo = os.path.realpath(os.path.join(self.sandbox.root, "project"))
        os.makedirs(self.repo)
        git(self.repo, "init", "-q", "-b", "main")
        write(os.path.join(self.repo, "a.txt"), "one\ntwo\n")
        write(os.path.join(self.repo, "b.txt"), "bee\n")
        write(os.path.join(self.repo, "c.txt"), "sea\nsee\n")
        git(self.repo, "add", ".")
        git(self.repo, "commit", "-q", "-m", "start")
        self.model = ModelServer()
        prepare_claude_home(self.sandbox.home, [self.repo])
        env = claude_env(self.model, self.sandbox.home, base=self.sandbox.env())
        env["PATH"] = os.path.dirname(claude_program()) + os.pathsep + env.get("PATH", "")
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.sandbox.root, "no-bus")
        self.env = env
        self.harness = btharness.Harness(self.sandbox, env=env)

    def tearDown(self):
        self.harness.close()
        self.model.close()
        self.sandbox.close()

    def worktree(self, name):
        return os.path.join(self.repo, ".claude", "worktrees", name)

    def run_try(self, name, *replies):
        """One try as the page starts it: the prompt in a new worktree of that name."""
        session = str(uuid.uuid4())
        self.model.script(*replies, text("Done."))
        r = subprocess.run([claude_program(), "-p", "improve the files", "--session-id", session, "--worktree", name,
                            "--permission-mode", "acceptEdits", "--allowedTools", "Bash"],
                           cwd=self.repo, env=self.env, capture_output=True, text=True, timeout=240)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.isdir(self.worktree(name)), r.stdout + r.stderr)
        return {"session": session, "path": self.worktree(name)}

    def test_three_tries_are_compared_one_is_taken_and_worktrees_are_removed(self):
        h = self.harness
        w1, w2, w3 = (self.worktree("try-a1b2c3-%d" % n) for n in (1, 2, 3))
        tries = [
            self.run_try("try-a1b2c3-1",
                         tool_use("Edit", {"file_path": os.path.join(w1, "b.txt"), "old_string": "bee", "new_string": "BEE\nbuzz"}),
                         tool_use("Write", {"file_path": os.path.join(w1, "new1.txt"), "content": "first try\n"})),
            self.run_try("try-a1b2c3-2",
                         tool_use("Write", {"file_path": os.path.join(w2, "c.txt"), "content": "sea\n"})),
            self.run_try("try-a1b2c3-3",
                         tool_use("Bash", {"command": "sed -i s/two/TWO/ a.txt && git -c user.name=T -c user.email=t@example.com "
                                           "-c commit.gpgsign=false commit -qam 'try three'", "description": "commit"})),
        ]
        # The main line moves on after the tries began; no try counts it.
        write(os.path.join(self.repo, "later.txt"), "later\n")
        git(self.repo, "add", "later.txt")
        git(self.repo, "commit", "-q", "-m", "later")
        main_head = git(self.repo, "rev-parse", "HEAD").strip()

        infos = h.ok("tries_compare", {"main": self.repo, "tries": tries}, timeout=120)
        self.assertEqual([i["session"] for i in infos], [t["session"] for t in tries])
        for info, t in zip(infos, tries):
            with self.subTest(path=t["path"]):
                self.assertIsNone(info["error"])
                self.assertEqual(info["base"], git(t["path"], "merge-base", "HEAD", main_head).strip())
                self.assertEqual((info["added"], info["deleted"]), numstat_sums(self.repo, info["base"], info["tree"]))
        self.assertEqual([[(f["status"], f["path"]) for f in i["files"]] for i in infos],
                         [[("M", "b.txt"), ("A", "new1.txt")], [("M", "c.txt")], [("M", "a.txt")]])
        self.assertEqual([(i["added"], i["deleted"]) for i in infos], [(3, 1), (0, 1), (1, 1)])
        self.assertEqual(infos[2]["branch"], "worktree-try-a1b2c3-3")

        diff = h.ok("try_diff", {"path": w2, "base": infos[1]["base"], "tree": infos[1]["tree"], "file": "c.txt",
                                 "ignoreWs": False})
        self.assertEqual([r["kind"] for r in diff["rows"]], ["same", "del"])
        self.assertEqual(h.call("try_diff", {"path": w2, "base": "--output=/tmp/x", "tree": infos[1]["tree"],
                                             "file": "c.txt", "ignoreWs": False})["err"], "that is not a commit or branch")

        # The main folder changed b.txt meanwhile: taking try 1 leaves it alone and copies the new file.
        write(os.path.join(self.repo, "b.txt"), "bee, changed here\n")
        staged = git(self.repo, "ls-files", "-s")
        outcome = h.ok("try_apply", {"session": tries[0]["session"], "main": self.repo, "base": infos[0]["base"],
                                     "tree": infos[0]["tree"], "label": "Took try 1 into the main folder"}, timeout=120)
        self.assertEqual(outcome, {"reverted": ["new1.txt"], "skipped": [["b.txt", CHANGED_SINCE]]})
        self.assertEqual(read(os.path.join(self.repo, "new1.txt")), "first try\n")
        self.assertEqual(read(os.path.join(self.repo, "b.txt")), "bee, changed here\n")
        self.assertEqual(git(self.repo, "ls-files", "-s"), staged)
        self.assertEqual(git(self.repo, "rev-parse", "HEAD").strip(), main_head)
        turns = h.ok("turns_list", {"session": tries[0]["session"]})
        self.assertEqual([(t["kind"], t["label"], t["repo"]) for t in turns],
                         [("revert", "Took try 1 into the main folder", self.repo)])
        self.assertEqual([(f["status"], f["path"]) for f in turns[0]["files"]], [("A", "new1.txt")])
        self.sandbox.wait_logged("tries " + tries[0]["session"][:8] + " applied: 1 file(s), 1 left alone")
        # The revert turn undoes like any turn.
        self.assertEqual(h.ok("turn_revert", {"session": tries[0]["session"], "id": turns[0]["id"], "paths": None})["reverted"],
                         ["new1.txt"])
        self.assertFalse(os.path.exists(os.path.join(self.repo, "new1.txt")))

        # Removing: never the main folder; a try with uncommitted work only when forced.
        for path in (self.repo, os.path.join(w1, "sub"), self.worktree("gone"), ".claude/worktrees/try-a1b2c3-1"):
            with self.subTest(path=path):
                self.assertEqual(h.call("try_remove", {"main": self.repo, "path": path, "force": True})["err"], REMOVE_REFUSED)
        self.assertTrue(os.path.isdir(self.repo))
        refused = h.call("try_remove", {"main": self.repo, "path": w2, "force": False})
        self.assertIn("err", refused)
        self.assertTrue(os.path.isdir(w2))
        self.assertIsNone(h.ok("try_remove", {"main": self.repo, "path": w2, "force": True}))
        self.assertFalse(os.path.exists(w2))
        # Try 3 committed its work, so it goes without force; its branch stays.
        self.assertIsNone(h.ok("try_remove", {"main": self.repo, "path": w3 + "/", "force": False}))
        self.assertFalse(os.path.exists(w3))
        self.assertIn("worktree-try-a1b2c3-3", git(self.repo, "branch", "--list"))
        self.assertEqual(self.sandbox.log_text().count("tries worktree removed"), 2)

        again = h.ok("tries_compare", {"main": self.repo, "tries": tries}, timeout=120)
        self.assertEqual([i["error"] for i in again], [None, "the worktree folder no longer exists",
                                                       "the worktree folder no longer exists"])

    def test_the_judge_job_runs_read_only_and_is_refused_a_diff_that_writes(self):
        h = self.harness
        tries = []
        for n, body in ((1, "one\nTWO\n"), (2, "one\ntwo\nthree\n")):
            name = "try-d4e5f6-%d" % n
            git(self.repo, "worktree", "add", "-q", "-b", name, self.worktree(name))
            write(os.path.join(self.worktree(name), "a.txt"), body)
            tries.append({"session": str(uuid.uuid4()), "path": self.worktree(name)})
        missing = {"session": str(uuid.uuid4()), "path": self.worktree("try-d4e5f6-3")}

        self.assertEqual(h.call("tries_judge", {"main": self.repo, "task": "x", "tries": [tries[0], missing]})["err"],
                         "at least two tries with a worktree are needed to compare")

        infos = h.ok("tries_compare", {"main": self.repo, "tries": tries}, timeout=120)
        written = os.path.join(self.sandbox.root, "written-by-diff.txt")
        base, tree = infos[0]["base"][:12], infos[0]["tree"][:12]
        self.model.script(
            tool_use("Bash", {"command": "git diff --no-ext-diff --no-textconv --output=%s %s %s" % (written, base, tree),
                              "description": "save the diff"}),
            tool_use("Bash", {"command": "git diff --no-ext-diff --no-textconv %s %s" % (base, tree),
                              "description": "show the diff"}),
            text("| try | verdict |\n|---|---|\n| 1 | fine |\n\nSTATUS: ok - Recommend try 1: smaller"))
        job_id = h.ok("tries_judge", {"main": self.repo, "task": "Make a.txt louder\nplease", "tries": [missing, *tries]},
                      timeout=120)
        done = h.next_event("job-run", timeout=240, where=lambda m: m["payload"]["job_id"] == job_id
                            and m["payload"]["status"] != "running")["payload"]
        self.assertEqual((done["status"], done["summary"]), ("ok", "Recommend try 1: smaller"), done)
        self.assertFalse(os.path.exists(written))

        job = next(j for j in json.loads(read(os.path.join(self.sandbox.data, "jobs.json"))) if j["id"] == job_id)
        self.assertEqual((job["name"], job["folder"], job["enabled"], job["kind"]),
                         ("Compare tries: Make a.txt louder", self.repo, False, None))
        self.assertEqual(job["permissions"]["commands"],
                         ["git log --no-ext-diff --no-textconv *", "git diff --no-ext-diff --no-textconv *",
                          "git show --no-ext-diff --no-textconv *", "git status *"])
        self.assertIn("Bash(git diff *--output*)", job["permissions"]["deny"])
        self.assertFalse(job["permissions"]["edit"] or job["permissions"]["full_auto"])
        prompt = job["prompt"]
        self.assertNotIn("- Try 1:", prompt)
        self.assertIn("- Try 2: folder %s; 1 file(s) changed, +1 -1. Diff: `git diff --no-ext-diff --no-textconv %s %s`"
                      % (tries[0]["path"], base, tree), prompt)
        self.assertIn("- Try 3: folder %s;" % tries[1]["path"], prompt)

        # Claude Code's transcript of the run: the writing diff was refused, the plain one ran.
        found = glob.glob(os.path.join(self.sandbox.home, ".claude", "projects", "*", done["session_id"] + ".jsonl"))
        self.assertEqual(len(found), 1, found)
        results = {}
        uses = {}
        for line in read(found[0]).splitlines():
            entry = json.loads(line)
            content = (entry.get("message") or {}).get("content")
            for block in content if isinstance(content, list) else []:
                if block.get("type") == "tool_use":
                    uses[block["id"]] = block["input"].get("command", "")
                if block.get("type") == "tool_result":
                    body = block.get("content")
                    if isinstance(body, list):
                        body = "".join(b.get("text", "") for b in body)
                    results[block["tool_use_id"]] = (bool(block.get("is_error")), body)
        by_command = {uses[k]: v for k, v in results.items() if k in uses}
        refused = next(v for c, v in by_command.items() if "--output=" in c)
        ran = next(v for c, v in by_command.items() if "--output=" not in c)
        self.assertTrue(refused[0], refused)
        self.assertIn("denied", refused[1].lower())
        self.assertFalse(ran[0], ran)
        self.assertIn("+TWO", ran[1])

        # Asked again for the same task, the switched-off judge job is reused.
        self.model.script(text("STATUS: ok - Recommend try 2: fine"))
        self.assertEqual(h.ok("tries_judge", {"main": self.repo + "/", "task": "Make a.txt louder", "tries": tries},
                              timeout=120), job_id)
        h.next_event("job-run", timeout=240, where=lambda m: m["payload"]["job_id"] == job_id
                     and m["payload"]["status"] != "running" and m["payload"]["summary"] == "Recommend try 2: fine")


if __name__ == "__main__":
    unittest.main()
