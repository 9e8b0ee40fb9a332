"""The Jobs panel, the job dialog, the job view and the Run menu's templates in the real window
(the real program under Xvfb, driven through WebKitGTK's WebDriver)."""

import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from btwindow import WindowTest, wait  # noqa: E402


def unlocked_keyring(desktop, root):
    """gnome-keyring's secrets component on the desktop's session bus, unlocked with a password
    on its standard input, so that job secrets are sealed with a key kept in the keyring."""
    env = dict(os.environ, **desktop.env, HOME=os.path.join(root, "keyring-home"),
               XDG_DATA_HOME=os.path.join(root, "keyring-data"), XDG_RUNTIME_DIR=os.path.join(root, "keyring-run"))
    for key in ("HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"):
        os.makedirs(env[key], mode=0o700, exist_ok=True)
    daemon = subprocess.Popen(["gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground"], env=env,
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True)
    daemon.stdin.write(b"test-password")
    daemon.stdin.close()
    # Nothing may ask for the keyring before this daemon holds its name on the bus: the bus
    # would start a keyring of its own for the asker, one without the password, and that one
    # then keeps the name. The owner is asked of the bus itself, which starts nothing.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets"],
                           env=env, capture_output=True, text=True)
        if r.returncode == 0:
            if r.stdout.split()[-1] != str(daemon.pid):
                break
            r = subprocess.run(["secret-tool", "lookup", "test", "ready"], env=env, capture_output=True, text=True)
            if r.returncode in (0, 1) and not r.stderr.strip():
                return daemon
        time.sleep(0.05)
    daemon.kill()
    raise RuntimeError("the keyring did not come up on the test bus")


class JobsPage(WindowTest):
    @classmethod
    def prepare(cls):
        cls.project = cls.make_folder("project")

    @classmethod
    def before_program(cls):
        cls.keyring = unlocked_keyring(cls.desktop, cls.sandbox.root)
        cls.close_later(cls.keyring.wait)
        cls.close_later(cls.keyring.kill)  # the later cleanup runs first

    def js(self, script, *args):
        return self.app.run(script, *args)

    def test_1_a_job_made_in_the_dialog_is_listed_and_viewed(self):
        self.js("document.querySelector('#rail [data-panel=\"jobs\"]').click(); return 1;")
        wait(self.app, "return document.querySelector('#jobList .jobs-empty') && 1", what="the empty jobs list")
        self.assertIn("No scheduled jobs yet.", self.js("return document.getElementById('jobList').textContent;"))
        self.js("document.getElementById('jobsNew').click(); return 1;")
        wait(self.app, "return document.getElementById('dlgJob').open", what="the job dialog")
        self.assertEqual(self.js("return document.getElementById('jobTitle').textContent;"), "New scheduled job")
        self.js("""
            const set = (id, v) => { const e = document.getElementById(id); e.value = v; e.dispatchEvent(new Event('input')); e.dispatchEvent(new Event('change')); };
            set('jobName', 'Weekly notes');
            set('jobFolder', arguments[0]);
            set('jobPrompt', 'Summarise the notes.');
            set('jobPattern', 'weekly');
            set('jobDay', '0');
            set('jobTime', '07:30');
            return 1;""", self.project)
        self.assertEqual(self.js("return document.getElementById('jobCron').value;"), "30 7 * * 0")
        wait(self.app, "return document.getElementById('jobPreview').textContent.startsWith('every Sunday at 07:30 · next: ')",
             what="the schedule preview")
        self.js("document.getElementById('jobPerm-read').click(); return 1;")
        self.assertEqual(self.js("return document.getElementById('jobPermSummary').textContent;"),
                         "The agent may only: read files. Everything else is denied.")
        # A new secret without a value is refused on the page.
        self.js("document.getElementById('jobAddSecret').click();"
                "document.querySelector('#jobSecrets .secret-name').value = 'TOKEN'; return 1;")
        self.js("document.getElementById('jobSave').click(); return 1;")
        self.assertEqual(self.js("return document.getElementById('jobErr').textContent;"),
                         "Enter a value for TOKEN (or remove that row).")
        self.js("document.getElementById('jobErr').textContent = '';"
                "document.querySelector('#jobSecrets .secret-value').value = 'abc123'; document.getElementById('jobSave').click(); return 1;")
        wait(self.app, "return (!document.getElementById('dlgJob').open && document.querySelector('#jobList .job')) || document.getElementById('jobErr').textContent",
             what="the saved job in the list")
        self.assertEqual(self.js("return document.getElementById('jobErr').textContent;"), "")
        jobs = self.app.invoke("jobs_list", {})["ok"]
        self.assertEqual([(j["name"], j["cron"], j["secret_names"]) for j in jobs], [("Weekly notes", "30 7 * * 0", ["TOKEN"])])
        row = self.js("const r = document.querySelector('#jobList .job');"
                      "return [r.querySelector('.job-name').textContent, r.querySelector('.job-schedule').textContent, r.querySelector('.job-last').textContent];")
        self.assertEqual(row[0], "Weekly notes")
        self.assertTrue(row[1].startswith("every Sunday at 07:30 · next in "), row[1])
        self.assertEqual(row[2], "never run")

        self.js("document.querySelector('#jobList .job .job-name').click(); return 1;")
        wait(self.app, "return !document.getElementById('jobview').classList.contains('hidden') && document.getElementById('jobReport') && 1",
             what="the job view")
        self.assertIn("No runs yet - click Run now.", self.js("return document.getElementById('jobview').textContent;"))
        self.assertEqual(self.js("return document.getElementById('jobViewName').textContent;"), "⏱ Weekly notes")

        # Edit from the view: the stored secret is kept with an empty value.
        self.js("document.getElementById('jobViewEdit').click(); return 1;")
        wait(self.app, "return document.getElementById('dlgJob').open", what="the dialog on the job")
        self.assertEqual(self.js("return document.getElementById('jobPattern').value;"), "weekly")
        self.assertEqual(self.js("return document.querySelector('#jobSecrets .secret-value').placeholder;"), "stored - leave empty to keep")
        self.js("document.getElementById('jobSave').click(); return 1;")
        wait(self.app, "return !document.getElementById('dlgJob').open", what="the dialog to close")
        self.assertEqual(self.app.invoke("jobs_list", {})["ok"][0]["secret_names"], ["TOKEN"])
        self.assertFalse(os.path.exists(os.path.join(self.sandbox.data, "secret.key")))
        self.js("document.getElementById('jobViewClose').click(); return 1;")

    def test_2_the_run_menu_lists_templates(self):
        saved = self.app.invoke("template_save", {"template": {"name": "Morning triage", "folder": self.project, "prompt": "triage",
                                                               "model": "", "mode": "", "worktree": False, "tries": 1}})
        self.assertEqual(saved.get("ok"), "morning-triage")
        wait(self.app, "return !document.getElementById('btnRun').classList.contains('unbuilt') && 1", what="the Run button")
        # The menu reads the templates folder each time it opens, so a file saved elsewhere shows.
        self.js("document.getElementById('btnRun').click(); return 1;")
        wait(self.app, "return document.getElementById('runMenu').textContent.includes('Morning triage')", what="the template in the Run menu")
        self.assertIn("Open the templates folder", self.js("return document.getElementById('runMenu').textContent;"))
        self.assertFalse(self.js("return document.getElementById('runMenu').classList.contains('hidden');"))


if __name__ == "__main__":
    unittest.main()
