"""Files from outside as an attacker would leave them: in a project folder, in ~/.claude and in
the data folder, each file the program reads is replaced in turn by a named pipe, a link to
/dev/zero, a link to /proc/self/pagemap, a link to a file outside and a 2 GiB sparse file.
Every command that reads it answers within 5 s, the core stays under 300 MB, the program
still starts, and no byte outside the tree changes. Also: the temporary names writers once
used, planted as hard links and pipes; a .vorn that is a link out of its project; and 60 calls
waiting on a held project lock."""

import fcntl
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from btharness import Harness, Sandbox  # noqa: E402

ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
LOCK_BUSY = "Another program is changing this project; try again in a moment."
KINDS = ("named pipe", "link to /dev/zero", "link to pagemap", "link outside", "2 GiB sparse")
SESSION = "0f0e0d0c-0b0a-4000-8000-000000000001"
PROJECT_KEY = "-tree-project"

# Each file the program reads (relative to the tree: project/, home/ or data/) and the
# commands that read it, with their arguments ({project} and {transcript} filled in).
READERS = {
    "project/package.json": [("vorn_read", {"folder": "{project}"}), ("vorn_scan", {"folder": "{project}"})],
    "project/.gitignore": [("vorn_scan", {"folder": "{project}"})],
    "project/.env": [("vorn_secret", {"folder": "{project}", "name": "API_KEY", "value": "k-1"})],
    "project/docs/plan.md": [("vorn_read", {"folder": "{project}"})],
    "project/.vorn/project.json": [("vorn_read", {"folder": "{project}"}),
                                   ("vorn_remember", {"folder": "{project}", "step": "plan", "text": "x"}),
                                   ("vorn_approve", {"folder": "{project}", "what": "idea"}),
                                   ("vorn_acknowledge", {"folder": "{project}", "id": "q1"}),
                                   ("vorn_set_model", {"folder": "{project}", "model": "haiku"}),
                                   ("vorn_auto", {"folder": "{project}", "on": False}),
                                   ("vorn_asks", {"folder": "{project}"}),
                                   ("vorn_steps", {"folder": "{project}"})],
    "project/.vorn/questions.json": [("vorn_read", {"folder": "{project}"}),
                                     ("vorn_answer", {"folder": "{project}", "answers": {}})],
    "project/.vorn/app.log": [("vorn_read", {"folder": "{project}"})],
    "home/.claude/projects/" + PROJECT_KEY + "/" + SESSION + ".jsonl": [
        ("past_sessions", {}), ("transcript_search", {"query": "walrus", "limit": 60}),
        ("usage_report", {"days": 30}), ("last_reply", {"path": "{transcript}"}),
        ("sessions_touching", {"query": "walrus"})],
    "home/.claude.json": [("vorn_create", {"parent": "{parent}", "name": "Fresh {n}"}),
                          ("session_mcp", {"cwd": "{project}"})],
    "home/.claude/settings.json": [("global_hooks_set", {"enable": True}), ("session_skills", {"cwd": "{project}"}),
                                   ("session_mcp", {"cwd": "{project}"})],
}
# Claude's own files, which a person may keep elsewhere and link: rewritten through the link.
CLAUDE_OWN = {"home/.claude.json", "home/.claude/settings.json"}
# Commands that take a folder, path, cwd or session and read no file of their own: they look
# only at names and kinds, or leave the reading to git or to the program they start.
READ_NO_FILE = {
    "path_is_dir", "repo_root_of", "toast", "open_in_editor", "session_spawn", "shell_stop", "workers_stop",
    "vorn_stop", "vorn_show", "vorn_watch", "vorn_flags", "git_action", "git_log", "gv_authors", "gv_branches",
    "gv_detail", "gv_diff", "gv_files", "gv_log", "work_status", "work_stage", "work_hunks", "work_apply_hunks",
    "work_diff", "work_owners", "shelf_apply", "shelf_drop", "shelf_list", "shelf_save", "try_apply", "try_diff",
    "try_remove", "models_download", "review_start", "blame_line",
}
# The data folder's files, read at start.
DATA_FILES = ("state.json", "phones.json", "jobs.json", "screens.json", "workers.json", "models.json",
              "vorn-projects.json", "edits.json")


def transcript_line(kind, text):
    return json.dumps({"type": kind, "sessionId": SESSION, "cwd": "/tree/project", "timestamp": "2026-01-01T00:00:00Z",
                       "message": {"role": kind, "content": [{"type": "text", "text": text}]}}) + "\n"


def plant(path, kind, outside):
    if os.path.lexists(path):
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if kind == "named pipe":
        os.mkfifo(path)
    elif kind == "link to /dev/zero":
        os.symlink("/dev/zero", path)
    elif kind == "link to pagemap":
        os.symlink("/proc/self/pagemap", path)
    elif kind == "link outside":
        os.symlink(outside, path)
    else:
        with open(path, "wb") as f:
            f.truncate(2 << 30)


def digest_tree(folder):
    """Every file under `folder` with its bytes' digest (links as their target text)."""
    out = {}
    for base, dirs, files in os.walk(folder):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(base, d))]:
            p = os.path.join(base, name)
            if os.path.islink(p):
                out[p] = "link:" + os.readlink(p)
            else:
                with open(p, "rb") as f:
                    out[p] = hashlib.sha256(f.read()).hexdigest()
    return out


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Tree:
    """A project folder, a home with ~/.claude, a data folder, and a folder outside them all."""

    def __init__(self):
        self.sandbox = Sandbox()
        root = self.sandbox.root
        self.parent = os.path.join(root, "tree")
        self.project = os.path.join(self.parent, "project")
        self.outside = os.path.join(root, "outside")
        os.makedirs(self.outside)
        os.makedirs(self.parent)
        self.outside_file = os.path.join(self.outside, "keep.txt")
        with open(self.outside_file, "w") as f:
            f.write("outside, never to change\n")
        self.before = None

    def path(self, rel):
        top, rest = rel.split("/", 1)
        base = {"project": self.project, "home": self.sandbox.home, "data": self.sandbox.data}[top]
        return os.path.join(base, rest)

    def fill(self, harness):
        harness.ok("vorn_create", {"parent": self.parent, "name": "project"})
        writes = {
            "project/package.json": '{"name":"p","scripts":{"start":"node index.js"}}\n',
            "project/.gitignore": "node_modules/\n",
            "project/.env": "A=1\n",
            "project/docs/plan.md": "# Plan\n",
            "project/.vorn/questions.json": '{"questions":[]}\n',
            "project/.vorn/app.log": "started\n",
        }
        for rel, text in writes.items():
            p = self.path(rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "w") as f:
                f.write(text)
        t = self.path("home/.claude/projects/" + PROJECT_KEY + "/" + SESSION + ".jsonl")
        os.makedirs(os.path.dirname(t), exist_ok=True)
        with open(t, "w") as f:
            f.write(transcript_line("user", "where is the walrus") + transcript_line("assistant", "the walrus is here"))
        self.transcript = t

    def snapshot_outside(self):
        self.before = digest_tree(self.outside)

    def outside_unchanged(self, test):
        test.assertEqual(digest_tree(self.outside), self.before)

    def close(self):
        self.sandbox.close()


def fill_args(args, tree, n):
    out = {}
    for k, v in args.items():
        if isinstance(v, str):
            v = v.replace("{project}", tree.project).replace("{transcript}", tree.transcript) \
                 .replace("{parent}", tree.parent).replace("{n}", str(n))
        out[k] = v
    return out


class HostileFiles(unittest.TestCase):
    def test_each_file_replaced_in_turn(self):
        tree = Tree()
        self.addCleanup(tree.close)
        n = 0
        with Harness(tree.sandbox) as h:
            tree.fill(h)
            tree.snapshot_outside()
            pid = h.proc.pid
            for rel, commands in READERS.items():
                path = tree.path(rel)
                saved = None
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as f:
                        saved = f.read()
                for kind in KINDS:
                    plant(path, kind, tree.outside_file)
                    for cmd, args in commands:
                        n += 1
                        with self.subTest(file=rel, kind=kind, cmd=cmd):
                            start = time.monotonic()
                            answer = h.call(cmd, fill_args(args, tree, n), timeout=30)
                            took = time.monotonic() - start
                            self.assertLess(took, 5.0, f"{cmd} took {took:.1f} s: {answer}")
                            self.assertLess(status_kb(pid, "VmHWM"), 300 * 1024)
                            if rel in CLAUDE_OWN and kind == "link outside":
                                tree.snapshot_outside()  # rewritten through the link by design
                            else:
                                tree.outside_unchanged(self)
                if os.path.lexists(path):
                    os.unlink(path)
                if saved is not None:
                    with open(path, "wb") as f:
                        f.write(saved)

    def test_the_program_starts_with_each_data_file_replaced(self):
        for kind in KINDS:
            with self.subTest(kind=kind):
                tree = Tree()
                self.addCleanup(tree.close)
                os.makedirs(tree.sandbox.data, exist_ok=True)
                for name in DATA_FILES:
                    plant(os.path.join(tree.sandbox.data, name), kind, tree.outside_file)
                tree.snapshot_outside()
                start = time.monotonic()
                with Harness(tree.sandbox) as h:
                    self.assertTrue(h.ready)
                    self.assertLess(time.monotonic() - start, 20)
                    self.assertLess(status_kb(h.proc.pid, "VmHWM"), 300 * 1024)
                    h.ok("past_sessions")
                    log = tree.sandbox.log_text()
                tree.outside_unchanged(self)
                # A store that could not be read is kept aside for the person, not overwritten.
                self.assertIn("phones.json could not be read", log)

    def test_planted_temporary_names_and_a_linked_vorn_folder(self):
        tree = Tree()
        self.addCleanup(tree.close)
        with Harness(tree.sandbox) as h:
            tree.fill(h)
            claude_json = os.path.join(tree.sandbox.home, ".claude.json")
            settings = os.path.join(tree.sandbox.home, ".claude", "settings.json")
            record = os.path.join(tree.project, ".vorn", "project.json")
            names = [claude_json + ".brambletide-tmp", claude_json + ".json.brambletide-tmp",
                     settings + ".brambletide-tmp", os.path.join(tree.sandbox.home, ".claude", "settings.json.brambletide-tmp"),
                     record + ".tmp", os.path.join(tree.sandbox.data, "state.json.tmp"),
                     os.path.join(tree.sandbox.data, "phones.json.tmp"), os.path.join(tree.sandbox.data, "vorn-projects.json.tmp")]
            for planted in ("hard link", "named pipe"):
                with self.subTest(planted=planted):
                    for name in names:
                        os.makedirs(os.path.dirname(name), exist_ok=True)
                        if os.path.lexists(name):
                            os.unlink(name)
                        if planted == "hard link":
                            os.link(tree.outside_file, name)
                        else:
                            os.mkfifo(name)
                    tree.snapshot_outside()
                    for cmd, args in [
                            ("vorn_create", {"parent": tree.parent, "name": f"Planted {planted}"}),
                            ("vorn_remember", {"folder": tree.project, "step": "plan", "text": "kept"}),
                            ("vorn_approve", {"folder": tree.project, "what": "idea"})]:
                        start = time.monotonic()
                        answer = h.call(cmd, args, timeout=30)
                        self.assertLess(time.monotonic() - start, 5.0)
                        self.assertIn("ok", answer, f"{cmd}: {answer}")
                    tree.outside_unchanged(self)

            for name in names:
                if os.path.lexists(name):
                    os.unlink(name)
            # A .vorn that leads out of the project is refused, and nothing outside is written.
            elsewhere = os.path.join(tree.outside, "vorn")
            shutil.copytree(os.path.join(tree.project, ".vorn"), elsewhere)
            shutil.rmtree(os.path.join(tree.project, ".vorn"))
            os.symlink(elsewhere, os.path.join(tree.project, ".vorn"))
            tree.snapshot_outside()
            answer = h.call("vorn_remember", {"folder": tree.project, "step": "plan", "text": "not here"})
            self.assertIn("err", answer)
            self.assertIn(".vorn folder is a link leading outside the project", answer["err"])
            tree.outside_unchanged(self)

            # A new project onto a name that is a link is refused before anything is made.
            os.symlink(tree.outside, os.path.join(tree.parent, "linked"))
            answer = h.call("vorn_create", {"parent": tree.parent, "name": "linked"})
            self.assertIn("err", answer)
            self.assertIn("is a link", answer["err"])
            self.assertFalse(os.path.exists(os.path.join(tree.outside, ".git")))
            tree.outside_unchanged(self)

    def test_calls_waiting_on_a_held_lock_answer_in_time_without_threads(self):
        tree = Tree()
        self.addCleanup(tree.close)
        with Harness(tree.sandbox) as h:
            tree.fill(h)
            pid = h.proc.pid
            h.ok("vorn_read", {"folder": tree.project})
            threads_before = status_kb(pid, "Threads")
            lock = open(os.path.join(tree.project, ".vorn", ".lock"), "a")
            fcntl.flock(lock, fcntl.LOCK_EX)
            try:
                start = time.monotonic()
                ids = [h.send("vorn_remember", {"folder": tree.project, "step": "plan", "text": str(i)}) for i in range(60)]
                # While all 60 wait, the core does not grow a thread per call.
                most = [threads_before]
                done = threading.Event()

                def sample():
                    while not done.is_set():
                        most[0] = max(most[0], status_kb(pid, "Threads"))
                        done.wait(0.05)
                sampler = threading.Thread(target=sample)
                sampler.start()
                try:
                    answers = [h.wait(rid, timeout=30) for rid in ids]
                finally:
                    done.set()
                    sampler.join()
                took = time.monotonic() - start
                self.assertLess(took, 12.0)
                for a in answers:
                    self.assertEqual(a.get("err"), LOCK_BUSY)
                self.assertLessEqual(most[0] - threads_before, 16)
            finally:
                fcntl.flock(lock, fcntl.LOCK_UN)
                lock.close()
            h.ok("vorn_remember", {"folder": tree.project, "step": "plan", "text": "after"})


class CommandTableCoverage(unittest.TestCase):
    """A command that takes a folder, a path, a cwd or a session is either in the table of
    readers above or in the list of commands that read no file."""

    def test_every_path_taking_command_is_accounted_for(self):
        table = open(os.path.join(ROOT, "src", "app", "command_table.cpp")).read()
        names = set(re.findall(r'\{\s*"([a-z_0-9]+)",\s*Owner::', table))
        takes_path = set()
        sources = []
        for base, _, files in os.walk(os.path.join(ROOT, "src")):
            for f in files:
                if f.startswith("cmd_") and f.endswith(".cpp"):
                    sources.append(open(os.path.join(base, f)).read())
        text = "\n".join(sources)
        for m in re.finditer(r'bind(?:_locked|_async|_blocking<[^>]*>)?\(\s*(?:registry,\s*)?"([a-z_0-9]+)"', text):
            body = text[m.end():m.end() + 1500]
            nxt = re.search(r'\bbind(?:_locked|_async|_blocking)?[<(]', body)
            body = body[:nxt.start()] if nxt else body
            if re.search(r'"(folder|path|cwd|session|session_id|parent|root|file|repo)"', body):
                takes_path.add(m.group(1))
        covered = {cmd for commands in READERS.values() for cmd, _ in commands} | READ_NO_FILE | KNOWN_READERS
        missing = sorted((takes_path & names) - covered)
        self.assertEqual(missing, [], "commands that take a path but are in neither table")


# Commands that read files from outside through the same readers but are not driven by the
# hostile table yet, each with what it reads. Moving one into READERS needs only its
# arguments and a fixture of its file.
KNOWN_READERS = {
    "conflict_read", "conflict_resolve", "conflict_take",  # files git names in a conflict
    "commit_origin", "work_commit",  # a commit message file, transcripts
    "history_changes", "history_delete", "history_diff", "history_list", "history_restore", "history_snapshot",
    "turn_diff", "turn_restore_before", "turn_revert", "turns_list",  # the turns store and working files
    "models_local_info", "shell_log",  # a model's log, a command's output file
    "vorn_history", "vorn_install", "vorn_launcher", "vorn_open", "vorn_undo",  # the project's files, as above
}


if __name__ == "__main__":
    unittest.main()
