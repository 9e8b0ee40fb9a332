"""The real window with a keyring that does not answer (its process stopped with SIGSTOP): the
window keeps answering, a save that needs a secret says so within seconds, the next one at
once, and once the keyring answers again a save goes through."""

import os
import signal
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from btwindow import WindowTest  # noqa: E402
from test_jobs_page import unlocked_keyring  # noqa: E402

SLOW = "The keyring did not answer (secret-tool: no answer within 5 seconds); job secrets cannot be opened until it does."


class FrozenKeyring(WindowTest):
    @classmethod
    def prepare(cls):
        cls.project = cls.make_folder("project")

    @classmethod
    def before_program(cls):
        cls.keyring = unlocked_keyring(cls.desktop, cls.sandbox.root)
        cls.close_later(cls.keyring.wait)
        cls.close_later(cls.keyring.kill)
        cls.close_later(cls.thaw)  # the later cleanup runs first: a stopped process is not killed
        os.kill(cls.keyring.pid, signal.SIGSTOP)

    @classmethod
    def thaw(cls):
        if cls.keyring.poll() is None:
            os.kill(cls.keyring.pid, signal.SIGCONT)

    def job(self, name):
        return {"input": {"id": None, "name": name, "folder": self.project, "prompt": "Check.", "cron": "0 9 * * *",
                          "enabled": False, "permissions": {"read": True}, "notify": "always", "timeout_min": 5,
                          "model": None, "secrets": [{"name": "TOKEN", "value": "abc123"}], "max_cost": None, "kind": None}}

    def round_trip(self):
        began = time.monotonic()
        self.app.run("return 1;")
        return time.monotonic() - began

    def test_the_window_answers_while_the_keyring_does_not(self):
        self.app.run("window.__saved = null;"
                     "window.__brambletide.invoke('job_save', arguments[0])"
                     ".then(v => { window.__saved = {ok: v}; }, e => { window.__saved = {err: String(e && e.message || e)}; });"
                     "return 1;", self.job("First"))
        sent = time.monotonic()
        # The window's thread is free: a page script answers at once (the fastest of three, so
        # that one slow moment of a loaded machine does not count).
        self.assertLess(min(self.round_trip() for _ in range(3)), 0.1)
        saved = None
        while saved is None and time.monotonic() - sent < 15:
            saved = self.app.run("return window.__saved;")
            time.sleep(0.05)
        self.assertLess(time.monotonic() - sent, 6.5)
        self.assertEqual(saved, {"err": SLOW})

        # The keyring's silence is remembered: the next save answers at once.
        began = time.monotonic()
        self.assertEqual(self.app.invoke("job_save", self.job("Second")), {"err": SLOW})
        self.assertLess(time.monotonic() - began, 1.0)
        self.assertEqual(self.app.invoke("jobs_list", {}), {"ok": []})

        # Once the keyring answers, the search that went on ends and a save goes through.
        self.thaw()
        deadline = time.monotonic() + 30
        answer = self.app.invoke("job_save", self.job("Third"))
        while "err" in answer and time.monotonic() < deadline:
            time.sleep(0.2)
            answer = self.app.invoke("job_save", self.job("Third"))
        self.assertIn("ok", answer, answer)
        self.assertEqual([j["name"] for j in self.app.invoke("jobs_list", {})["ok"]], ["Third"])
        self.assertFalse(os.path.exists(os.path.join(self.sandbox.data, "secret.key")))


if __name__ == "__main__":
    unittest.main()
