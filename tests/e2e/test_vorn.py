"""The vorn commands through bt-harness: a project is made (repository, record, ignore list,
settings, trust), the board is read, questions are answered with a secret kept out of git,
approvals and the plugin flags; the person's small Node app is started on loopback, restarted
on a newer version, stopped with its whole process tree (a helper it started detached with an
empty environment included), and never outlives the application, neither at a normal end nor
after kill -9; the safety scan finds a planted key."""

import json
import os
import signal
import stat
import subprocess
import sys
import threading
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import btharness  # noqa: E402
from btharness import Harness, Sandbox, free_port, wait_until  # noqa: E402

NOT_A_PROJECT = "This folder is not a vorn-mode project."


def git(cwd, *args):
    env = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_AUTHOR_NAME="T", GIT_AUTHOR_EMAIL="t@example.com",
               GIT_COMMITTER_NAME="T", GIT_COMMITTER_EMAIL="t@example.com")
    return subprocess.run(["git", "-c", "commit.gpgsign=false", *args], cwd=cwd, env=env,
                          check=True, capture_output=True, text=True).stdout


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return False
    return text[text.rindex(")") + 2] != "Z"


def read_pid(path, not_this=None):
    """The pid the app wrote once its whole line is there (and differs from `not_this`)."""
    text = btharness.wait_for_text(path, lambda t: t.endswith("\n") and t != not_this, timeout=60)
    return int(text) if text.endswith("\n") and text != not_this else None


# The app (node, started by npm through a shell) also starts a helper that leaves its tree:
# detached into a session of its own, with an empty environment.
SERVER = """const fs = require('fs');
const loose = require('child_process').spawn('/bin/sleep', ['300'], { detached: true, env: {}, stdio: 'ignore' });
loose.unref();
fs.writeFileSync('loose.txt', loose.pid + '\\n');
fs.writeFileSync('pid.txt', process.pid + '\\n');
require('http').createServer((q, r) => r.end('made by vorn')).listen(PORT, '127.0.0.1');
"""


def parents():
    """Each live process's parent, now."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                text = f.read()
        except OSError:
            continue
        fields = text[text.rindex(")") + 2:].split()
        if fields[0] != "Z":
            found[int(entry)] = int(fields[1])
    return found


def app_tree(h, folder, pid_file_text=None):
    """The app's processes once it runs: the program's child that leads to the app (npm and
    node run below it) with everything below that child, and the helper the app started
    detached."""
    app = read_pid(os.path.join(folder, "pid.txt"), not_this=pid_file_text)
    loose = read_pid(os.path.join(folder, "loose.txt"))
    up = parents()
    top = app
    while up.get(top) not in (None, h.proc.pid):
        top = up[top]
    tree, todo = {top, loose}, [top]
    while todo:
        parent = todo.pop()
        for pid, ppid in up.items():
            if ppid == parent and pid not in tree:
                tree.add(pid)
                todo.append(pid)
    return app, tree


def node_app(folder, port):
    """A small Node web app as the build step leaves it: started by npm, committed."""
    with open(os.path.join(folder, "server.js"), "w") as f:
        f.write(SERVER.replace("PORT", str(port)))
    with open(os.path.join(folder, "package.json"), "w") as f:
        json.dump({"name": "box", "scripts": {"start": "node server.js"}}, f)
    with open(os.path.join(folder, ".vorn", "app.json"), "w") as f:
        json.dump({"check": "node --check server.js", "url": f"http://localhost:{port}"}, f)
    git(folder, "add", "-A")
    git(folder, "commit", "-qm", "T1: skeleton")


class Board(unittest.TestCase):
    def test_create_read_answer_approve_and_flags(self):
        with Harness() as h:
            parent = os.path.join(h.sandbox.root, "work")
            os.makedirs(parent)
            self.assertEqual(h.call("vorn_create", {"parent": parent, "name": "  "})["err"], "Give the project a name.")
            folder = h.ok("vorn_create", {"parent": parent, "name": "Recipe Box!", "model": "haiku"})
            self.assertEqual(folder, os.path.join(parent, "recipe-box"))
            with open(os.path.join(folder, ".gitignore")) as f:
                self.assertEqual(f.read(), ".env\n.env.*\nnode_modules/\n*.log\n")
            with open(os.path.join(h.sandbox.home, ".claude.json")) as f:
                self.assertTrue(json.load(f)["projects"][folder]["hasTrustDialogAccepted"])
            h.sandbox.wait_logged("vorn mode: the new folder is trusted for Claude Code")

            board = h.ok("vorn_read", {"folder": folder})
            self.assertEqual(list(board), ["project", "status", "questions", "idea", "plan", "roadmap", "check", "ship", "app", "running"])
            self.assertEqual((board["project"]["name"], board["project"]["model"]), ("Recipe Box!", "haiku"))
            self.assertIsNone(h.ok("vorn_read", {"folder": parent}))

            # Claude asks; the board saves the secret first, then the answers.
            with open(os.path.join(folder, ".vorn", "questions.json"), "w") as f:
                json.dump({"step": "idea", "questions": [
                    {"id": "q1", "ask": "Who uses it?", "options": ["Me (recommended)", "Family"], "multi": False, "answer": None},
                    {"id": "q2", "ask": "Your recipe site key?", "options": [], "secret": "RECIPE_KEY", "answer": None}]}, f)
            self.assertEqual(h.call("vorn_secret", {"folder": folder, "name": "recipe_key", "value": "x"})["err"],
                             "That is not a name for a setting.")
            self.assertIsNone(h.ok("vorn_secret", {"folder": folder, "name": "RECIPE_KEY", "value": "  rk-123 secret  "}))
            env_path = os.path.join(folder, ".env")
            self.assertEqual(stat.S_IMODE(os.stat(env_path).st_mode), 0o600)
            with open(env_path) as f:
                self.assertEqual(f.read(), "RECIPE_KEY=rk-123 secret\n")
            self.assertIsNone(h.ok("vorn_answer", {"folder": folder, "answers": {"q1": "Family", "q2": "Saved in .env as RECIPE_KEY"}}))
            questions = h.ok("vorn_read", {"folder": folder})["questions"]["questions"]
            self.assertEqual([q["answer"] for q in questions], ["Family", "Saved in .env as RECIPE_KEY"])
            self.assertNotIn("rk-123", h.sandbox.log_text())

            self.assertIsNone(h.ok("vorn_approve", {"folder": folder, "what": "idea"}))
            self.assertIsNone(h.ok("vorn_remember", {"folder": folder, "step": "plan", "text": ""}))
            record = h.ok("vorn_read", {"folder": folder})["project"]
            self.assertIsInstance(record["approved"]["idea"], int)
            self.assertEqual(record["last"], {"step": "plan", "text": ""})
            self.assertEqual(h.call("vorn_approve", {"folder": folder, "what": "ship"}, window="screen2")["err"],
                             "this is the main window's to do")

            flags = h.ok("vorn_flags", {"folder": folder})
            plugin = os.path.join(h.sandbox.data, "vorn-plugin")
            self.assertEqual(flags, ["--plugin-dir", plugin, "--append-system-prompt-file", os.path.join(plugin, "rules.md"),
                                     "--model", "haiku"])
            self.assertTrue(os.path.isfile(os.path.join(h.sandbox.data, "vorn-plugin-auto", "skills", "ship", "SKILL.md")))
            self.assertEqual(h.call("vorn_show", {"folder": parent})["err"], NOT_A_PROJECT)

            self.assertEqual(h.ok("vorn_steps", {"session": "no-such-session"}), [])
            self.assertEqual(h.call("vorn_undo", {"session": "no-such-session", "folder": folder})["err"], "There is no step to undo yet.")
            self.assertEqual(h.ok("vorn_history", {"folder": folder}), [])
            self.assertEqual(h.call("vorn_install", {"what": "nothing"})["err"], "That cannot be installed from here.")
            # With nothing held the board shows no asks and answers none.
            self.assertIsNone(h.ok("vorn_watch", {"session": "tab-1"}))
            self.assertEqual(h.ok("vorn_asks", {"session": "tab-1"}), [])
            self.assertEqual(h.call("vorn_reply", {"id": 1, "allow": True})["err"], "Claude is not waiting for that any more.")
            self.assertIn("invalid args", h.call("vorn_reply", {"id": -1, "allow": True})["err"])
            self.assertEqual([i["id"] for i in h.ok("vorn_ready", timeout=120)][-2:], ["git", "node"])

    def test_board_answers_the_requests_the_answer_server_holds(self):
        with Harness() as h:
            with open(os.path.join(h.sandbox.data, "session-hooks.json")) as f:
                hook = json.load(f)["hooks"]["PermissionRequest"][0]["hooks"]
            url = [x for x in hook if x.get("type") == "http"][0]["url"]
            answers = {}

            def ask(tab, command):
                body = json.dumps({"session_id": "cc-" + tab, "hook_event_name": "PermissionRequest", "tool_name": "Bash",
                                   "tool_input": {"command": command}}).encode()
                req = urllib.request.Request(url, data=body, method="POST", headers={
                    "Content-Type": "application/json", "X-Brambletide-Tab": tab})
                with urllib.request.urlopen(req, timeout=60) as r:
                    answers[command] = json.loads(r.read().decode())

            def asking(tab, command):
                t = threading.Thread(target=ask, args=(tab, command), daemon=True)
                t.start()
                return t

            # A session no board shows is answered at once, with no decision.
            asking("tab-9", "ls").join(30)
            self.assertEqual(answers["ls"], {})

            self.assertIsNone(h.ok("vorn_watch", {"session": "tab-1"}))
            held = [asking("tab-1", "rm -rf build"), asking("tab-1", "make")]
            shown = wait_until(lambda: len(h.ok("vorn_asks", {"session": "tab-1"})) == 2 and h.ok("vorn_asks", {"session": "tab-1"}))
            self.assertTrue(shown, "both requests are held for the board")
            self.assertEqual([a["session"] for a in shown], ["tab-1", "tab-1"])
            self.assertEqual(h.ok("vorn_asks", {"session": "tab-9"}), [])
            h.next_event("vorn-asks")
            by_title = {(a["detail"] == "make"): a["id"] for a in shown}

            self.assertIsNone(h.ok("vorn_reply", {"id": by_title[True], "allow": True}))
            self.assertIsNone(h.ok("vorn_reply", {"id": by_title[False], "allow": False, "words": "not the build folder"}))
            for t in held:
                t.join(30)
            self.assertEqual(answers["make"]["hookSpecificOutput"]["decision"]["behavior"], "allow")
            refused = answers["rm -rf build"]["hookSpecificOutput"]["decision"]
            self.assertEqual(refused["behavior"], "deny")
            self.assertIn("Refused on the board: not the build folder", refused["message"])
            self.assertEqual(h.ok("vorn_asks", {"session": "tab-1"}), [])
            self.assertEqual(h.call("vorn_reply", {"id": by_title[True], "allow": True})["err"],
                             "Claude is not waiting for that any more.")
            h.sandbox.wait_logged("vorn mode: allowed answered on the board for")

            # Once the board shows no session, its requests are no longer held.
            self.assertIsNone(h.ok("vorn_watch", {}))
            asking("tab-1", "pwd").join(30)
            self.assertEqual(answers["pwd"], {})

    def test_a_copied_project_is_not_trusted_by_itself(self):
        with Harness() as h:
            folder = os.path.join(h.sandbox.root, "copied")
            os.makedirs(os.path.join(folder, ".vorn"))
            with open(os.path.join(folder, ".vorn", "project.json"), "w") as f:
                f.write('{"version":1,"name":"Copied","model":"auto","approved":{}}')
            flags = h.ok("vorn_flags", {"folder": folder})
            self.assertEqual(flags[1], os.path.join(h.sandbox.data, "vorn-plugin-auto"))
            self.assertFalse(os.path.exists(os.path.join(h.sandbox.home, ".claude.json")))

    def test_safety_scan_finds_a_planted_key(self):
        with Harness() as h:
            parent = os.path.join(h.sandbox.root, "work")
            os.makedirs(parent)
            folder = h.ok("vorn_create", {"parent": parent, "name": "Shop"})
            git(folder, "add", "-A")
            git(folder, "commit", "-qm", "start")
            with open(os.path.join(folder, "config.js"), "w") as f:
                f.write("const key = 'AKIAABCDEFGHIJKLMNOP';\n")
            findings = h.ok("vorn_scan", {"folder": folder})
            self.assertEqual([f["id"] for f in findings], ["now:an AWS key:config.js"])
            self.assertIsNone(h.ok("vorn_acknowledge", {"folder": folder, "id": findings[0]["id"]}))
            self.assertEqual(h.ok("vorn_scan", {"folder": folder}), [])
            self.assertEqual(h.ok("vorn_scan", {"folder": parent}), [])


class App(unittest.TestCase):
    def project(self, h, name="Box"):
        parent = os.path.join(h.sandbox.root, "work")
        os.makedirs(parent, exist_ok=True)
        folder = h.ok("vorn_create", {"parent": parent, "name": name})
        git(folder, "config", "user.name", "T")
        git(folder, "config", "user.email", "t@example.com")
        return folder

    def test_open_restart_stop_and_the_end_of_the_application(self):
        h = Harness()
        try:
            folder = self.project(h)
            port = free_port()
            node_app(folder, port)
            url = f"http://localhost:{port}"
            self.assertEqual(h.ok("vorn_open", {"folder": folder}, timeout=120), {"url": url})
            pid_file = os.path.join(folder, "pid.txt")
            first, first_tree = app_tree(h, folder)
            self.assertTrue(alive(first))
            self.assertGreaterEqual(len(first_tree), 4, first_tree)
            self.assertEqual(h.ok("vorn_read", {"folder": folder})["running"], url)
            self.assertEqual(h.ok("vorn_launcher", {"folder": folder}), {"file": "open-box.sh", "url": url})
            with open(os.path.join(folder, "open-box.sh")) as f:
                self.assertTrue(f.read().endswith("'npm' 'start'\n"))

            # A newer version is saved: the next board read restarts the app.
            with open(os.path.join(folder, "notes.md"), "w") as f:
                f.write("newer\n")
            git(folder, "add", "-A")
            git(folder, "commit", "-qm", "T2: notes")
            h.ok("vorn_read", {"folder": folder})
            second = read_pid(pid_file, not_this=f"{first}\n")
            self.assertIsNotNone(second)
            # The older version's whole tree ends, the helper that left it included.
            self.assertTrue(wait_until(lambda: not any(alive(p) for p in first_tree)),
                            [p for p in first_tree if alive(p)])
            self.assertTrue(wait_until(lambda: h.ok("vorn_read", {"folder": folder})["running"] == url, timeout=60))

            _, second_tree = app_tree(h, folder, pid_file_text=f"{first}\n")
            self.assertTrue(h.ok("vorn_stop", {"folder": folder}))
            self.assertTrue(wait_until(lambda: not any(alive(p) for p in second_tree)),
                            [p for p in second_tree if alive(p)])
            self.assertFalse(h.ok("vorn_stop", {"folder": folder}))
            self.assertIsNone(h.ok("vorn_read", {"folder": folder})["running"])

            # Started again, it ends with the application.
            self.assertEqual(h.ok("vorn_open", {"folder": folder}, timeout=120), {"url": url})
            third, third_tree = app_tree(h, folder, pid_file_text=f"{second}\n")
            self.assertTrue(alive(third))
        finally:
            h.close()
        self.assertTrue(wait_until(lambda: not any(alive(p) for p in third_tree)), [p for p in third_tree if alive(p)])
        h.sandbox.close()

    def test_an_app_does_not_outlive_a_killed_application(self):
        sandbox = Sandbox()
        try:
            h = Harness(sandbox)
            folder = self.project(h)
            port = free_port()
            node_app(folder, port)
            self.assertEqual(h.ok("vorn_open", {"folder": folder}, timeout=120), {"url": f"http://localhost:{port}"})
            _, tree = app_tree(h, folder)
            h.proc.send_signal(signal.SIGKILL)
            h.close()
            # Everything the killed program started ends with it, the detached helper included.
            self.assertTrue(wait_until(lambda: not any(alive(p) for p in tree), timeout=5), [p for p in tree if alive(p)])
        finally:
            sandbox.close()


if __name__ == "__main__":
    unittest.main()
