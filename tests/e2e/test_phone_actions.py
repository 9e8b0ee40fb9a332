"""Phone actions through the gateway's socket with a real WebSocket client (tests/e2e/wsclient.py):
the read actions answer what the main window's own commands answer; staging and committing
change a real repository inside a workspace, and the commit is reported to the main window;
window actions travel as "phone-do" and come back with the window's answer or, when the window
stays silent, with the time-out sentence; a phone below an action's level is refused; and a
table of malformed actions gets sentences while the repositories and files stay as they were."""

import json
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from test_phone_gateway import GatewayBase  # noqa: E402

NOT_ALLOWED = "This phone is not allowed to do that. The level is chosen on the computer, in the Phone panel."
NOT_FROM_PHONE = "That cannot be done from a phone."
NOT_A_REPO = "That is not a repository of your workspaces."
NOT_A_FILE = "That is not a file of this repository."
NOT_A_SESSION = "That is not a session."
NOT_A_NAME = "That is not a name the computer knows."
WINDOW_SILENT = "Brambletide on the computer is not answering. You can read, but not start or change sessions."
LISTED = "5f0c6a9e-1111-4222-8333-944445555666"


def git(cwd, *args):
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, text=True).stdout


def make_repo(path, files):
    os.makedirs(path)
    git(path, "init", "-q", "-b", "main")
    git(path, "config", "user.name", "Tester")
    git(path, "config", "user.email", "tester@example.com")
    for name, text in files.items():
        with open(os.path.join(path, name), "w") as f:
            f.write(text)
    git(path, "add", "-A")
    git(path, "commit", "-q", "-m", "first")


def repo_state(path):
    """Everything a phone action could change in a repository: HEAD, the index and the files."""
    files = {}
    for top, dirs, names in os.walk(path):
        dirs[:] = [d for d in dirs if d != ".git"]
        for n in names:
            p = os.path.join(top, n)
            if not os.path.islink(p):
                with open(p, "rb") as f:
                    files[os.path.relpath(p, path)] = f.read()
    return (git(path, "rev-parse", "HEAD"), git(path, "status", "--porcelain=v1", "-uall"), git(path, "ls-files", "-s"), files)


class PhoneActions(GatewayBase):
    def setUp(self):
        super().setUp()
        self.repo = os.path.join(self.work, "proj")
        make_repo(self.repo, {"a.txt": "one\n", "b.txt": "two\n"})
        self.outside = os.path.realpath(os.path.join(self.sandbox.root, "outside"))
        make_repo(self.outside, {"secret.txt": "keep\n"})
        # A link inside the workspace that leads to the repository outside it, and one inside
        # the repository that leads out of it.
        os.symlink(self.outside, os.path.join(self.work, "escape"))
        os.symlink(self.outside, os.path.join(self.repo, "out"))
        git(self.repo, "add", "out")
        git(self.repo, "commit", "-q", "-m", "a link")
        self.start(self.sandbox.env())
        self.h.ok("phone_sessions", {"list": [{"id": LISTED}], "roots": [self.work]})

    def phone_at(self, level, name=None):
        cookie, _ = self.pair(name or level.title(), level)
        p = self.phone(cookie)
        p.event(lambda e: e["ev"] == "hello")
        # The roots reach the socket's side with the sessions list: wait until it is there.
        p.event(lambda e: e["ev"] == "sessions" and e["list"])
        return p

    def window_events(self, name):
        return [e["payload"] for e in self.h.all_events if e["event"] == name]

    def test_read_actions_answer_what_the_window_reads(self):
        h = self.h
        job = h.ok("job_save", {"input": {"id": None, "name": "Nightly check", "folder": self.repo, "prompt": "Check.",
                                          "cron": "0 9 * * *", "enabled": False, "permissions": {"read": True},
                                          "notify": "always", "timeout_min": 5, "model": None, "secrets": [],
                                          "max_cost": None, "kind": None}})
        p = self.phone_at("view")
        repos = p.call("repos")
        self.assertTrue(repos["ok"], repos)
        self.assertEqual(repos["result"], h.ok("git_repos", {"roots": [self.work]}))
        self.assertEqual([r["path"] for r in repos["result"]], [self.repo])

        repo = p.call("repo", {"repo": self.repo})["result"]
        self.assertEqual([c["subject"] for c in repo["log"]], ["a link", "first"])
        self.assertEqual(list(repo), ["status", "log"])

        self.assertEqual(p.call("turns", {"session": LISTED}), {"id": p.next_id, "ok": True, "result": []})

        jobs = p.call("jobs")["result"]
        self.assertEqual([j["id"] for j in jobs], [job])
        self.assertEqual(jobs, h.ok("jobs_list"))

        for days, span in [(None, 7), (0, 1), (3, 3), (90, 31), ("5", 7), (-2, 7), (2.5, 7)]:
            with self.subTest(days=days):
                args = {} if days is None else {"days": days}
                report = p.call("usage", args)
                self.assertTrue(report["ok"], report)
                self.assertEqual(len(report["result"]["days"]), span)
                self.assertEqual(report["result"]["days"], h.ok("usage_report", {"days": span})["days"])

    def test_stage_and_commit_change_the_repository_and_the_commit_is_reported(self):
        p = self.phone_at("full", "Pixel")
        with open(os.path.join(self.repo, "a.txt"), "w") as f:
            f.write("one changed\n")
        with open(os.path.join(self.repo, "new.txt"), "w") as f:
            f.write("new\n")

        self.assertEqual(p.call("stage", {"repo": self.repo, "paths": ["a.txt", "new.txt"]}), {"id": p.next_id, "ok": True, "result": {}})
        self.assertEqual(git(self.repo, "diff", "--cached", "--name-only").split(), ["a.txt", "new.txt"])
        self.assertEqual(p.call("stage", {"repo": self.repo, "paths": ["new.txt"], "staged": False})["result"], {})
        self.assertEqual(git(self.repo, "diff", "--cached", "--name-only").split(), ["a.txt"])
        # `staged` that is not a boolean stages.
        self.assertTrue(p.call("stage", {"repo": self.repo, "paths": ["new.txt"], "staged": "no"})["ok"])
        self.assertEqual(git(self.repo, "diff", "--cached", "--name-only").split(), ["a.txt", "new.txt"])

        diff = p.call("diff", {"repo": self.repo, "file": "a.txt", "staged": True})
        self.assertTrue(diff["ok"], diff)
        self.assertIn("one changed", json.dumps(diff["result"]))

        commit = p.call("commit", {"repo": self.repo, "message": "From the phone\n\nWith a body."})
        self.assertTrue(commit["ok"], commit)
        self.assertEqual(list(commit["result"]), ["said"])
        self.assertEqual(git(self.repo, "log", "-1", "--format=%B").strip(), "From the phone\n\nWith a body.")
        self.assertEqual(git(self.repo, "status", "--porcelain"), "")

        did = self.h.next_event("phone-did")["payload"]
        self.assertEqual(did, {"phone": "Pixel", "what": "commit",
                               "detail": {"session": "", "repo": self.repo, "action": "", "push": False, "job": ""}})
        self.assertEqual([d["what"] for d in self.window_events("phone-did")], ["commit"], "staging is not reported")
        self.sandbox.wait_logged("phone: a commit was made from a phone\n")

    def test_window_actions_travel_through_the_window(self):
        h = self.h
        p = self.phone_at("full", "Pixel")
        cases = [
            # action, its args, what the window is asked, the window's answer (ok, result), the phone's reply
            ("rename", {"session": LISTED, "name": "  Fix\x07 the build  "}, ("rename", {"session": LISTED, "name": "Fix the build"}),
             (True, {"name": "Fix the build"}), {"ok": True, "result": {"name": "Fix the build"}}),
            ("rename", {"session": LISTED, "name": "x"}, ("rename", {"session": LISTED, "name": "x"}),
             (False, "That session is not open on the computer. Resume it first."),
             {"ok": False, "error": "That session is not open on the computer. Resume it first."}),
            ("activity", {}, ("activity", {}), (True, [{"text": "saved"}]), {"ok": True, "result": [{"text": "saved"}]}),
        ]
        for name, args, asked, answer, reply in cases:
            with self.subTest(name=name, args=args):
                rid = p.send(name, args)
                do = h.next_event("phone-do")["payload"]
                self.assertEqual(list(do), ["id", "cmd", "args"])
                self.assertEqual((do["cmd"], do["args"]), asked)
                self.assertIsNone(h.ok("phone_done", {"id": do["id"], "ok": answer[0], "result": answer[1]}))
                self.assertEqual(p.reply(rid), dict(id=rid, **reply))
        # Only the rename that the window carried out is reported; the refused one is not.
        did = [d for d in self.window_events("phone-did")]
        self.assertEqual(did, [{"phone": "Pixel", "what": "rename",
                                "detail": {"session": LISTED, "repo": "", "action": "", "push": False, "job": ""}}])
        self.assertEqual(self.sandbox.log_text().count("phone: a session is renamed from a phone"), 2)

    def test_a_silent_window_times_out_with_its_sentence(self):
        h = self.h
        p = self.phone_at("full")
        reader = self.phone_at("view", "Reader")
        started = time.time()
        # Eight actions of one socket may wait at once; the ninth is turned away.
        waiting = [p.send("rename", {"session": LISTED, "name": "Never"})]
        waiting += [p.send(name) for name in ["activity", "reminders", "templates", "docs"] + ["activity"] * 3]
        asked = [h.next_event("phone-do")["payload"] for _ in waiting]
        # They run side by side, so the window is asked in any order.
        self.assertEqual(sorted(a["cmd"] for a in asked),
                         sorted(["rename", "activity", "reminders", "templates", "docs_scope", "activity", "activity", "activity"]))
        self.assertEqual(p.call("repos")["error"], "The computer is still busy with what this phone asked. Try again in a moment.")
        # Reading goes on meanwhile, for another phone.
        self.assertEqual(reader.call("repos")["result"][0]["path"], self.repo)
        self.assertEqual(reader.call("turns", {"session": LISTED})["result"], [])
        self.assertTrue(reader.call("usage")["ok"])
        for rid in waiting:
            self.assertEqual(p.reply(rid, timeout=60), {"id": rid, "ok": False, "error": WINDOW_SILENT})
        took = time.time() - started
        self.assertGreaterEqual(took, 24)
        self.assertLess(took, 45)
        # A late answer changes nothing, and the phone goes on being answered.
        rename = next(a for a in asked if a["cmd"] == "rename")
        self.assertIsNone(h.ok("phone_done", {"id": rename["id"], "ok": True, "result": {"name": "Never"}}))
        self.assertEqual(p.call("repos")["result"][0]["path"], self.repo)
        self.assertEqual(self.window_events("phone-did"), [])

    def test_a_phone_below_the_level_is_refused_and_nothing_changes(self):
        with open(os.path.join(self.repo, "a.txt"), "w") as f:
            f.write("changed\n")
        before = repo_state(self.repo)
        phones = {"view": self.phone_at("view"), "reply": self.phone_at("reply")}
        cases = [
            ("view", "stage", {"repo": self.repo, "paths": ["a.txt"]}),
            ("view", "commit", {"repo": self.repo, "message": "no"}),
            ("view", "rename", {"session": LISTED, "name": "no"}),
            ("view", "remind", {"action": "add", "text": "no"}),
            ("view", "photo", {"data": "aGk="}),
            ("view", "say", {"session": LISTED, "text": "no"}),
            ("reply", "stage", {"repo": self.repo, "paths": ["a.txt"]}),
            ("reply", "commit", {"repo": self.repo, "message": "no"}),
            ("reply", "git", {"repo": self.repo, "action": "fetch"}),
            ("reply", "revert", {"session": LISTED, "id": "t1"}),
            ("reply", "rename", {"session": LISTED, "name": "no"}),
            ("reply", "start", {"cwd": self.work}),
            ("reply", "places", {}),
            ("reply", "run_job", {"id": "j1"}),
        ]
        for level, name, args in cases:
            with self.subTest(level=level, name=name):
                p = phones[level]
                self.assertEqual(p.call(name, args), {"id": p.next_id, "ok": False, "error": NOT_ALLOWED})
        # Each phone still reads at its own level.
        self.assertTrue(phones["view"].call("repos")["ok"])
        self.assertEqual(repo_state(self.repo), before)
        self.assertEqual(self.window_events("phone-do"), [])
        self.assertEqual(self.window_events("phone-did"), [])
        self.sandbox.wait_logged('phone: "View" (View) asked for stage, which takes Full')

    def test_malformed_actions_get_sentences_and_change_nothing(self):
        with open(os.path.join(self.repo, "a.txt"), "w") as f:
            f.write("changed\n")
        with open(os.path.join(self.outside, "secret.txt"), "w") as f:
            f.write("changed outside\n")
        before = (repo_state(self.repo), repo_state(self.outside))
        p = self.phone_at("full")
        escape = os.path.join(self.work, "escape")
        cases = [
            # unknown names
            ("Repos", {}, NOT_FROM_PHONE),
            ("rm", {"repo": self.repo}, NOT_FROM_PHONE),
            ("", {}, NOT_FROM_PHONE),
            ("stage ", {"repo": self.repo, "paths": ["a.txt"]}, NOT_FROM_PHONE),
            ("git", {"repo": self.repo, "action": "reset"}, NOT_FROM_PHONE),
            ("git", {"repo": self.repo, "action": "FETCH"}, NOT_FROM_PHONE),
            # wrong types
            ("stage", {"repo": self.repo, "paths": "a.txt"}, NOT_A_FILE),
            ("stage", {"repo": self.repo, "paths": [1, 2]}, NOT_A_FILE),
            ("stage", {"repo": self.repo, "paths": [{"p": "a.txt"}]}, NOT_A_FILE),
            ("stage", {"repo": [self.repo], "paths": ["a.txt"]}, NOT_A_REPO),
            ("stage", {"repo": self.repo}, NOT_A_FILE),
            ("stage", {"repo": self.repo, "paths": ["a.txt"] * 501}, NOT_A_FILE),
            ("commit", {"repo": self.repo, "message": 42}, "Write a commit message first."),
            ("commit", {"repo": self.repo, "message": " \n\t "}, "Write a commit message first."),
            ("commit", {"repo": 7, "message": "x"}, NOT_A_REPO),
            ("diff", {"repo": self.repo, "file": None}, NOT_A_FILE),
            ("rename", {"session": 5, "name": "x"}, NOT_A_SESSION),
            ("rename", {"session": "a_b", "name": "x"}, NOT_A_SESSION),
            ("end", {"session": "", "name": "x"}, NOT_A_SESSION),
            # ids of sessions the window does not list
            ("revert", {"session": "0b0b0b0b-2222-4333-8444-955556666777", "id": "t1"}, NOT_A_SESSION),
            ("restore", {"session": "other-session", "id": "t1"}, NOT_A_SESSION),
            ("revert", {"session": "../" + LISTED, "id": "t1"}, NOT_A_NAME),
            ("turns", {"session": "../../etc"}, NOT_A_NAME),
            ("revert", {"session": LISTED, "id": "a/b"}, NOT_A_NAME),
            # paths outside the workspaces
            ("repo", {"repo": self.outside}, NOT_A_REPO),
            ("repo", {"repo": self.work + "/../outside"}, NOT_A_REPO),
            ("repo", {"repo": "proj"}, NOT_A_REPO),
            ("stage", {"repo": self.outside, "paths": ["secret.txt"]}, NOT_A_REPO),
            ("commit", {"repo": self.outside, "message": "taken"}, NOT_A_REPO),
            ("stage", {"repo": self.repo, "paths": ["../../outside/secret.txt"]}, NOT_A_FILE),
            ("stage", {"repo": self.repo, "paths": [self.outside + "/secret.txt"]}, NOT_A_FILE),
            ("stage", {"repo": self.repo, "paths": ["a.txt", "x:y"]}, NOT_A_FILE),
            ("diff", {"repo": self.repo, "file": "../outside/secret.txt"}, NOT_A_FILE),
            ("start", {"cwd": self.outside}, "That is not a folder of your workspaces."),
            # a link leading outside
            ("repo", {"repo": escape}, NOT_A_REPO),
            ("stage", {"repo": escape, "paths": ["secret.txt"]}, NOT_A_REPO),
            ("commit", {"repo": escape, "message": "taken"}, NOT_A_REPO),
            ("start", {"cwd": escape}, "That is not a folder of your workspaces."),
            # the repository's own files that are not of its work tree
            ("diff", {"repo": self.repo, "file": ".git/config"}, NOT_A_FILE),
            ("diff", {"repo": self.repo, "file": "sub/.GIT/config"}, NOT_A_FILE),
            ("stage", {"repo": self.repo, "paths": [".git/config"]}, NOT_A_FILE),
        ]
        for name, args, sentence in cases:
            with self.subTest(name=name, args=json.dumps(args)[:80]):
                self.assertEqual(p.call(name, args), {"id": p.next_id, "ok": False, "error": sentence})

        # Refused further in by git or the file reader, in their own words: a path through the
        # repository's link out of it, a link to a file outside, names that read like options.
        os.symlink(os.path.join(self.outside, "secret.txt"), os.path.join(self.repo, "leak.txt"))
        before = (repo_state(self.repo), repo_state(self.outside))
        for name, args in [
            ("stage", {"repo": self.repo, "paths": ["out/secret.txt"]}),
            ("diff", {"repo": self.repo, "file": "out/secret.txt"}),
            ("diff", {"repo": self.repo, "file": "leak.txt"}),
            ("stage", {"repo": self.repo, "paths": ["-A"]}),
            ("stage", {"repo": self.repo, "paths": ["--all"]}),
            ("stage", {"repo": self.repo, "paths": ["*.txt"]}),
            ("diff", {"repo": self.repo, "file": "--output=x"}),
        ]:
            with self.subTest(name=name, args=json.dumps(args)[:80]):
                reply = p.call(name, args)
                self.assertFalse(reply["ok"], reply)
                self.assertTrue(reply["error"])
                self.assertNotIn("changed outside", json.dumps(reply))

        # Frames that are not requests are answered too.
        for raw in ["[]", "{\"id\": 1, \"cmd\": 3}", "{\"id\": 2, \"cmd\": \"stage\", \"args\": []}", "{\"id\": {\"x\": 1}, \"cmd\": \"stage\", \"args\": \"a\"}"]:
            with self.subTest(raw=raw):
                p.ws.send_text(raw)
                msg = json.loads(raw)
                rid = msg.get("id") if isinstance(msg, dict) else None
                reply = p.reply(rid)
                self.assertFalse(reply["ok"], reply)
                self.assertTrue(reply["error"].endswith("."), reply)

        self.assertEqual((repo_state(self.repo), repo_state(self.outside)), before)
        self.assertEqual(self.window_events("phone-do"), [])
        self.assertEqual(self.window_events("phone-did"), [])
        # The phone still works after all of them.
        self.assertTrue(p.call("stage", {"repo": self.repo, "paths": ["a.txt"]})["ok"])
        self.assertEqual(git(self.repo, "diff", "--cached", "--name-only").split(), ["a.txt"])


if __name__ == "__main__":
    unittest.main()
