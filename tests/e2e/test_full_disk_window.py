"""A full disk in the real window (the real program under Xvfb, driven through WebKitGTK's
WebDriver): with the data folder on a small tmpfs that fills up, the window's saves fail, a
lasting banner says the disk is full, a prompt's turn is listed with the note that its changes
were not recorded, and once there is room the banner goes.

The test runs itself again in a private mount namespace (`unshare --mount`, as root), where it
mounts the tmpfs over the sandbox's data folder."""

import json
import os
import subprocess
import sys
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from btwindow import WindowTest, wait  # noqa: E402
from test_full_disk import SmallDisk  # noqa: E402

INSIDE = "BT_FULL_DISK_WINDOW_NAMESPACE"
SESSION = "tab-on-a-full-disk"
FULL = "The disk is full: Brambletide cannot save sessions, settings or records until there is room."
BANNER = "const b = document.getElementById('banner'); return b && !b.classList.contains('hidden') ? b.textContent : '';"


def git(folder, *args):
    return subprocess.run(["git", "-c", "user.name=T", "-c", "user.email=t@example.com", *args], cwd=folder, check=True,
                          capture_output=True, text=True).stdout


@unittest.skipUnless(os.environ.get(INSIDE) == "1", "needs a private mount namespace (run as root)")
class FullDiskWindow(WindowTest):
    @classmethod
    def prepare(cls):
        cls.repo = cls.make_folder("project")
        git(cls.repo, "init", "-q")
        with open(os.path.join(cls.repo, "a.txt"), "w") as f:
            f.write("one\n")
        git(cls.repo, "add", ".")
        git(cls.repo, "commit", "-q", "-m", "start")
        cls.disk = SmallDisk(cls.sandbox, size="8m")
        cls.close_later(cls.disk.close)
        cls.close_later(cls.disk.free)

    def post(self, event):
        with open(os.path.join(self.sandbox.data, "endpoint.json")) as f:
            e = json.load(f)
        body = json.dumps(dict(session_id=SESSION, bt_tab=SESSION, cwd=self.repo, **event)).encode()
        req = urllib.request.Request("http://127.0.0.1:%d/hook" % e["port"], data=body, method="POST",
                                     headers={"X-Brambletide-Token": e["token"]})
        with urllib.request.urlopen(req, timeout=30) as r:
            self.assertEqual(r.status, 204)

    def test_the_window_says_the_disk_is_full_and_lists_the_turn_with_its_note(self):
        wait(self.app, "return !!document.querySelector('#panelActions [data-pa=\"unread\"]')", what="the Active panel")
        self.disk.fill()
        # A change the page saves: refused, and the lasting banner says why.
        self.app.run("document.querySelector('#panelActions [data-pa=\"unread\"]').click(); return 1;")
        wait(self.app, "return (() => { " + BANNER + " })().includes(arguments[0]);", FULL, timeout=30, what="the banner")

        # A prompt whose turn cannot be recorded is listed with its note.
        with open(os.path.join(self.repo, "b.txt"), "w") as f:
            f.write("new content the snapshot cannot take\n" * 200)
        self.post({"hook_event_name": "UserPromptSubmit", "prompt": "add b"})
        self.app.run("window.__bt_page.turnView.open(arguments[0]); return 1;", SESSION)
        note = wait(self.app, "const n = document.getElementById('tvUnrecorded'); return n && n.textContent;",
                    timeout=30, what="the turn's note")
        self.assertEqual(note, "The changes of this turn were not recorded: the disk is full.")
        self.app.run("document.getElementById('tvClose').click(); return 1;")

        # Room again: the next save goes through and the banner goes.
        self.disk.free()
        wait(self.app, "return !(() => { " + BANNER + " })().includes(arguments[0]);", FULL, timeout=30,
             what="the banner gone")
        with open(os.path.join(self.sandbox.data, "state.json")) as f:
            self.assertIs(json.load(f)["ui"]["unreadOnly"], True)


def main():
    if os.environ.get(INSIDE) != "1" and os.geteuid() == 0:
        probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], capture_output=True)
        if probe.returncode == 0:
            env = dict(os.environ, **{INSIDE: "1"})
            os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable, *sys.argv], env)
    unittest.main()


if __name__ == "__main__":
    main()
