"""The data folder on a small file system that fills up, and damaged files at start, through
bt-harness: a save that fails is answered as an error and changes nothing in memory, no
temporary file is left behind, the hook server starts once space comes back, and every damaged
file is set aside (never over an earlier copy) while a good backup is kept.

The test runs itself again inside a private user and mount namespace (`unshare`), where it may
mount a small tmpfs as the data folder without privileges."""

import base64
import json
import os
import re
import subprocess
import sys
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import btharness  # noqa: E402
from btharness import wait_until  # noqa: E402

INSIDE = "BT_FULL_DISK_NAMESPACE"


def leftovers(folder):
    """Temporary files anywhere under the folder."""
    found = []
    for root, _, files in os.walk(folder):
        found += [os.path.join(root, f) for f in files if f.endswith(".tmp") or ".tmp-" in f]
    return found


class SmallDisk:
    """A tmpfs of `size` mounted over the sandbox's data folder, and a filler file that takes
    whatever space is left."""

    def __init__(self, sandbox, size="4m"):
        os.makedirs(sandbox.data, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs", sandbox.data], check=True)
        self.folder = sandbox.data
        self.filler = os.path.join(self.folder, ".filler")

    def fill(self):
        with open(self.filler, "ab") as f:
            block = b"\0" * 65536
            try:
                while True:
                    f.write(block)
                    f.flush()
            except OSError:
                pass
        # Whatever the block size left: fill it byte by byte.
        with open(self.filler, "ab", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0")
            except OSError:
                pass

    def free(self):
        if os.path.exists(self.filler):
            os.remove(self.filler)

    def close(self):
        subprocess.run(["umount", "-l", self.folder], check=False)


class FullDisk(unittest.TestCase):
    def setUp(self):
        self.sandbox = btharness.Sandbox()
        self.disk = SmallDisk(self.sandbox)
        self.harness = None

    def tearDown(self):
        if self.harness:
            self.harness.close()
        self.disk.free()
        self.disk.close()
        self.sandbox.close()

    def start(self, **env):
        self.harness = btharness.Harness(self.sandbox, env=self.sandbox.env(**env))
        return self.harness

    def test_failed_saves_are_errors_and_change_nothing(self):
        h = self.start()
        folder = os.path.join(self.sandbox.root, "project")
        os.makedirs(folder)
        job = {"id": None, "name": "Nightly check", "folder": folder, "prompt": "Check.", "cron": "0 9 * * *",
               "enabled": False, "permissions": {"read": True}, "notify": "always", "timeout_min": 5, "model": None,
               "secrets": [], "max_cost": None, "kind": None}
        kept = h.ok("job_save", {"input": job})
        port_before = h.ok("phone_state")["port"]
        with open(os.path.join(folder, "notes.txt"), "w") as f:
            f.write("a file the snapshot takes\n" * 50)
        template = {"name": "Review", "prompt": "Review it.", "folder": folder}
        self.disk.fill()

        # Each save says what was not saved and why, in words.
        full = "the disk is full."
        cases = [
            ("job_save", {"input": dict(job, name="Lost")}, "The job was not saved: " + full),
            ("job_save", {"input": dict(job, id=kept, name="Renamed")}, "The job was not saved: " + full),
            ("job_enable", {"id": kept, "enabled": True}, "The job was not saved: " + full),
            ("job_delete", {"id": kept}, "The job was not deleted: " + full),
            ("template_save", {"template": template}, "The template was not saved: " + full),
            ("history_snapshot", {"folder": folder, "label": "before"}, "The snapshot was not saved: " + full),
            ("models_save", {"entry": {"id": "", "name": "Gateway", "kind": "anthropic", "address": "http://127.0.0.1:9",
                                       "models": [{"id": "m"}]}, "key": None}, "The model entry was not saved: " + full),
            ("phone_set", {"port": 8823}, "The phone settings were not saved: " + full),
            ("history_set_config", {"enabled": False, "keepDays": 7}, "The local history settings were not saved: " + full),
            ("store_save", {"value": {"version": 1, "sessions": []}}, "The window's sessions were not saved: " + full),
            ("kv_save", {"name": "notes", "value": {"a": 1}}, "The setting was not saved: " + full),
        ]
        for cmd, args, sentence in cases:
            with self.subTest(cmd=cmd, args=args):
                answer = h.call(cmd, args)
                self.assertIn("err", answer)
                if sentence:
                    self.assertEqual(answer["err"], sentence)
                else:
                    self.assertIn("No space left on device", answer["err"])

        jobs = h.ok("jobs_list")
        self.assertEqual([(j["id"], j["name"], j["enabled"]) for j in jobs], [(kept, "Nightly check", False)])
        self.assertEqual(h.ok("phone_state")["port"], port_before)
        self.assertEqual(leftovers(self.sandbox.data), [])

        # Once there is room again, the same saves go through.
        self.disk.free()
        self.assertEqual(h.ok("phone_set", {"port": 8823})["port"], 8823)
        h.ok("history_set_config", {"enabled": False, "keepDays": 7})
        with open(os.path.join(self.sandbox.data, "history", "config.json")) as f:
            self.assertEqual(json.load(f), {"enabled": False, "keep_days": 7})
        h.ok("job_delete", {"id": kept})
        self.assertEqual(h.ok("jobs_list"), [])

    def test_saves_on_a_read_only_disk_say_so(self):
        h = self.start()
        folder = os.path.join(self.sandbox.root, "project")
        os.makedirs(folder)
        claude = os.path.join(self.sandbox.home, ".claude")
        os.makedirs(claude, exist_ok=True)
        with open(os.path.join(claude, "settings.json"), "w") as f:
            f.write('{"theme": "dark"}')
        # The data folder and Claude Code's folder each under a bind mount of itself, made
        # read-only (the program keeps its log open for writing, so no remount of the tmpfs).
        subprocess.run(["mount", "--bind", claude, claude], check=True)
        subprocess.run(["mount", "--bind", self.sandbox.data, self.sandbox.data], check=True)
        try:
            subprocess.run(["mount", "-o", "remount,bind,ro", claude], check=True)
            subprocess.run(["mount", "-o", "remount,bind,ro", self.sandbox.data], check=True)
            ro = "the disk is read-only."
            cases = [
                ("store_save", {"value": {"version": 1, "sessions": []}}, "The window's sessions were not saved: " + ro),
                ("kv_save", {"name": "notes", "value": {"a": 1}}, "The setting was not saved: " + ro),
                ("template_save", {"template": {"name": "T", "prompt": "p", "folder": folder}}, "The template was not saved: " + ro),
                ("global_hooks_set", {"enable": True}, "The hooks were not installed: " + ro),
            ]
            for cmd, args, sentence in cases:
                with self.subTest(cmd=cmd):
                    self.assertEqual(h.call(cmd, args).get("err"), sentence)
        finally:
            subprocess.run(["umount", "-l", self.sandbox.data], check=False)
            subprocess.run(["umount", "-l", claude], check=False)
        h.ok("store_save", {"value": {"version": 1, "sessions": []}})

    def test_a_turn_recorded_on_a_full_disk_says_so(self):
        h = self.start()
        repo = os.path.realpath(os.path.join(self.sandbox.root, "project"))
        os.makedirs(repo)
        git = lambda *args: subprocess.run(["git", "-c", "user.name=T", "-c", "user.email=t@example.com", *args], cwd=repo,
                                           check=True, capture_output=True)
        git("init", "-q")
        with open(os.path.join(repo, "a.txt"), "w") as f:
            f.write("one\n")
        git("add", ".")
        git("commit", "-q", "-m", "start")
        with open(os.path.join(self.sandbox.data, "endpoint.json")) as f:
            endpoint = json.load(f)

        def hook(name, **more):
            event = dict(session_id="full", bt_tab="full", hook_event_name=name, cwd=repo, **more)
            req = urllib.request.Request("http://127.0.0.1:%d/hook" % endpoint["port"], data=json.dumps(event).encode(),
                                         method="POST", headers={"X-Brambletide-Token": endpoint["token"]})
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status

        hook("UserPromptSubmit", prompt="the first prompt")
        self.assertTrue(wait_until(lambda: h.ok("turns_list", {"session": "full"})))
        hook("Stop")
        self.assertTrue(wait_until(lambda: h.ok("turns_list", {"session": "full"})[0]["after"] is not None))

        self.disk.fill()
        with open(os.path.join(repo, "b.txt"), "w") as f:
            f.write("new content the shadow repository has not seen\n" * 100)
        hook("UserPromptSubmit", prompt="the second prompt")
        noted = wait_until(lambda: [t for t in h.ok("turns_list", {"session": "full"}) if t.get("note")])
        self.assertEqual([(t["label"], t["note"]) for t in noted],
                         [("the second prompt", "The changes of this turn were not recorded: the disk is full.")])
        self.sandbox.wait_logged("not recorded: ")
        objects = []
        for root, _, files in os.walk(self.sandbox.data):
            objects += [os.path.join(root, f) for f in files if f.startswith("tmp_obj_")]
        self.assertEqual(objects, [])

    def test_hook_server_starts_once_space_comes_back(self):
        # The folders the program makes at start are there; only the space is gone.
        h = self.start()
        h.close()
        self.harness = None
        os.remove(os.path.join(self.sandbox.data, "endpoint.json"))
        self.disk.fill()
        h = self.start(BRAMBLETIDE_RETRY_MS="200")
        self.assertIsNone(h.ok("app_info")["hook_port"])
        self.disk.free()
        port = wait_until(lambda: h.ok("app_info")["hook_port"], timeout=20)
        self.assertIsInstance(port, int)
        with open(os.path.join(self.sandbox.data, "endpoint.json")) as f:
            self.assertEqual(json.load(f)["port"], port)
        self.assertEqual(leftovers(self.sandbox.data), [])


class DamagedFiles(unittest.TestCase):
    def setUp(self):
        self.sandbox = btharness.Sandbox()
        os.makedirs(self.sandbox.data)

    def tearDown(self):
        self.sandbox.close()

    def put(self, name, text):
        path = os.path.join(self.sandbox.data, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def text(self, name):
        with open(os.path.join(self.sandbox.data, name)) as f:
            return f.read()

    def asides(self, name):
        return sorted(n for n in os.listdir(self.sandbox.data) if n.startswith(name + ".unreadable-"))

    def test_damaged_files_are_set_aside_and_the_good_backup_kept(self):
        good = {"version": 1, "sessions": [], "note": "the good copy"}
        self.put("state.json.bak", json.dumps(good))
        damaged = {"state.json": "{ damaged", "phones.json": "{ first", "screens.json": "[1, 2",
                   "workers.json": "not json", "jobs.json": "{ nope"}
        for name, text in damaged.items():
            self.put(name, text)
        self.put("history/config.json", '{"enabled": true, "keep_days": 9')
        # An earlier copy set aside under the name a new one would take is never replaced.
        stamp = int(time.time())
        for second in range(stamp - 1, stamp + 30):
            self.put(f"phones.json.unreadable-{second}", "{ earlier")

        with btharness.Harness(self.sandbox) as h:
            self.assertEqual(h.ok("store_load"), good)
            h.ok("store_save", {"value": {"version": 1, "sessions": [], "note": "new"}})
        log = self.sandbox.log_text()

        with open(os.path.join(self.sandbox.data, "state.json.bak")) as f:
            self.assertEqual(json.load(f), good)
        for name, text in damaged.items():
            with self.subTest(name=name):
                asides = [a for a in self.asides(name) if self.text(a) == text]
                self.assertEqual(len(asides), 1, self.asides(name))
                self.assertRegex(asides[0], re.escape(name) + r"\.unreadable-\d+(-\d+)?$")
                self.assertRegex(log, r"WARN .*" + re.escape(name) + r" could not be read .*" + re.escape(asides[0]))
        history = os.path.join(self.sandbox.data, "history")
        kept = [n for n in os.listdir(history) if n.startswith("config.json.unreadable-")]
        self.assertEqual([self.text(os.path.join("history", n)) for n in kept], ['{"enabled": true, "keep_days": 9'])
        self.assertRegex(log, r"WARN .*config.json could not be read .*" + re.escape(kept[0]))
        earlier = [a for a in self.asides("phones.json") if self.text(a) == "{ earlier"]
        self.assertEqual(len(earlier), 31)
        self.assertEqual(leftovers(self.sandbox.data), [])

    def test_a_damaged_push_key_is_replaced_and_the_phone_panel_says_so(self):
        self.put("push-key.json", "{ damaged")
        no_bus = "unix:path=" + os.path.join(self.sandbox.root, "no-bus")
        with btharness.Harness(self.sandbox, env=self.sandbox.env(DBUS_SESSION_BUS_ADDRESS=no_bus)) as h:
            notice = wait_until(lambda: h.ok("phone_state")["push_key_notice"])
            self.assertEqual(notice, "This install's notification key was damaged and has been replaced: "
                                     "paired phones must allow notifications again.")
        self.assertIsInstance(json.loads(self.text("push-key.json"))["sealed"], str)
        self.assertRegex(self.sandbox.log_text(), r"WARN .*push key in .*push-key.json could not be read "
                                                  r"\(it does not hold a sealed key\); a new key took its place")

    def test_a_push_key_that_waits_for_the_keyring_is_kept(self):
        # The sealing key lives in the keyring, which does not run: the stored key is left for it.
        self.put("secret.keyring", "kept in the keyring\n")
        sealed = json.dumps({"sealed": base64.b64encode(b"bt1" + bytes(12) + bytes(40)).decode()})
        self.put("push-key.json", sealed)
        no_bus = "unix:path=" + os.path.join(self.sandbox.root, "no-bus")
        with btharness.Harness(self.sandbox, env=self.sandbox.env(DBUS_SESSION_BUS_ADDRESS=no_bus)) as h:
            self.assertTrue(wait_until(lambda: "phone: The keyring is not running" in self.sandbox.log_text()))
            self.assertIsNone(h.ok("phone_state")["push_key_notice"])
        self.assertEqual(self.text("push-key.json"), sealed)
        self.assertFalse(os.path.exists(os.path.join(self.sandbox.data, "secret.key")))


def main():
    if os.environ.get(INSIDE) != "1":
        env = dict(os.environ, **{INSIDE: "1"})
        os.execvpe("unshare", ["unshare", "--user", "--map-root-user", "--mount", sys.executable, *sys.argv], env)
    unittest.main()


if __name__ == "__main__":
    main()
