"""The program killed (SIGKILL) at random moments while it writes every kind of its state,
through bt-harness: after each restart every value it had acknowledged reads back (or one sent
after it), the UI state is never missing, a vorn project creation cut off leaves either the
whole project or nothing under its name, and after a clean start no temporary file of the
program is left anywhere it writes."""

import os
import random
import signal
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import btharness  # noqa: E402
from btharness import wait_until  # noqa: E402

ROUNDS = 8


def own_temporaries(folders):
    """The program's temporary files and folders (".<name>.<8 hex>.tmp") in these folders."""
    found = []
    for folder in folders:
        if not os.path.isdir(folder):
            continue
        for name in os.listdir(folder):
            stem = name[:-4] if name.endswith(".tmp") else ""
            if name.startswith(".") and len(stem) > 10 and stem[-9] == "." and all(c in "0123456789abcdef" for c in stem[-8:]):
                found.append(os.path.join(folder, name))
    return found


class Kills(unittest.TestCase):
    def setUp(self):
        self.sandbox = btharness.Sandbox()
        self.project = os.path.realpath(os.path.join(self.sandbox.root, "project"))
        self.parent = os.path.realpath(os.path.join(self.sandbox.root, "projects"))
        os.makedirs(self.project)
        os.makedirs(self.parent)
        seed = int(os.environ.get("BT_KILL_SEED", str(time.time_ns())))
        print(f"kill seed {seed}", file=sys.stderr)
        self.rng = random.Random(seed)

    def tearDown(self):
        self.sandbox.close()

    def job(self, job_id, name):
        return {"id": job_id, "name": name, "folder": self.project, "prompt": "Check.", "cron": "0 9 * * *",
                "enabled": False, "permissions": {"read": True}, "notify": "always", "timeout_min": 5, "model": None,
                "secrets": [], "max_cost": None, "kind": None}

    def read_back(self, h, job_id):
        """What the program holds now, per kind of state."""
        jobs = {j["id"]: j["name"] for j in h.ok("jobs_list")}
        templates = {t["name"]: t["prompt"] for t in h.ok("templates_list")}
        return {
            "store": h.ok("store_load"),
            "kv": h.ok("kv_load", {"name": "notes"}),
            "job": jobs.get(job_id),
            "template": templates.get("Kept"),
            "history": h.ok("history_config")["keep_days"],
        }

    def check_project(self, name):
        """A creation either happened whole or left nothing under the name."""
        folder = os.path.join(self.parent, name)
        if not os.path.exists(folder):
            return False
        for part in (".git", ".gitignore", os.path.join(".vorn", "project.json"), os.path.join(".claude", "settings.json")):
            self.assertTrue(os.path.exists(os.path.join(folder, part)), f"{name} lacks {part}")
        return True

    def test_every_acknowledged_value_survives_a_kill_and_nothing_is_left_behind(self):
        with btharness.Harness(self.sandbox) as h:
            job_id = h.ok("job_save", {"input": self.job(None, "job 0")})
            h.ok("template_save", {"template": {"name": "Kept", "prompt": "p0", "folder": self.project}})
            h.ok("history_set_config", {"enabled": True, "keepDays": 1})
            # One project made whole, so the folder it was made in is one the program knows.
            h.ok("vorn_create", {"parent": self.parent, "name": "first"})
        allowed = {"store": [None], "kv": [None], "job": ["job 0"], "template": ["p0"], "history": [1]}
        created = []
        for n in range(1, ROUNDS + 1):
            h = btharness.Harness(self.sandbox)
            try:
                now = self.read_back(h, job_id)
                for kind, value in now.items():
                    self.assertIn(value, allowed[kind], f"round {n}: {kind}")
                for name in created:
                    if not self.check_project(name):
                        # Nothing under the name: it can be made now.
                        h.ok("vorn_create", {"parent": self.parent, "name": name})
                        self.assertTrue(self.check_project(name))
                created.append(f"project-{n}")
                sent = []
                for i in range(6):
                    value = n * 10 + i
                    sent += [
                        ("store", {"version": 1, "sessions": [{"id": f"s{value}", "cwd": self.project}], "n": value},
                         h.send("store_save", {"value": {"version": 1, "sessions": [{"id": f"s{value}", "cwd": self.project}],
                                                         "n": value}})),
                        ("kv", {"n": value}, h.send("kv_save", {"name": "notes", "value": {"n": value}})),
                        ("template", f"p{value}", h.send("template_save", {"template": {"name": "Kept", "prompt": f"p{value}",
                                                                                        "folder": self.project}})),
                        ("history", value, h.send("history_set_config", {"enabled": True, "keepDays": value})),
                    ]
                    if i % 2 == 0:
                        sent.append(("job", f"job {value}", h.send("job_save", {"input": self.job(job_id, f"job {value}")})))
                    if i == 0:
                        h.send("vorn_create", {"parent": self.parent, "name": created[-1]})
                    time.sleep(self.rng.uniform(0, 0.03))
                time.sleep(self.rng.uniform(0, 0.1))
            finally:
                os.kill(h.proc.pid, signal.SIGKILL)
                h.close()
            with h._answer_cv:
                answers = dict(h._answers)
            for kind in allowed:
                mine = [(value, rid) for k, value, rid in sent if k == kind]
                acked = [value for value, rid in mine if "ok" in answers.get(rid, {})]
                # Once one of this round's saves was acknowledged, only this round's may be there.
                allowed[kind] = [v for v, _ in mine] + ([] if acked else allowed[kind])

        # A clean start: the values hold, the projects are whole or absent, and once the sweep
        # has run no temporary file of the program is left where it writes.
        with btharness.Harness(self.sandbox) as h:
            now = self.read_back(h, job_id)
            for kind, value in now.items():
                self.assertIn(value, allowed[kind], kind)
            self.assertIsNotNone(now["store"])
            for name in created:
                self.check_project(name)
            folders = [self.sandbox.data, os.path.join(self.sandbox.data, "templates"), os.path.join(self.sandbox.data, "history"),
                       self.sandbox.home, os.path.join(self.sandbox.home, ".claude"), self.parent,
                       os.path.join(self.project, ".claude")]
            folders += [os.path.join(self.parent, name, sub) for name in os.listdir(self.parent) for sub in ("", ".vorn", ".claude")]
            wait_until(lambda: not own_temporaries(folders), timeout=20)
            self.assertEqual(own_temporaries(folders), [])
        # The UI state was never without its file: no start fell back to the previous save.
        self.assertNotIn("state.json could not be read", self.sandbox.log_text())


if __name__ == "__main__":
    unittest.main()
