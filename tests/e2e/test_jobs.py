"""Jobs through bt-harness with the real Claude Code (pinned under tests/claude) in print mode
against the scripted model server: a saved job with a sealed secret runs and is recorded, a
review runs on a real repository, a run past its time limit is stopped, and a run still going
when the application ends is ended with its process group. No secret value reaches a record,
an event or the log."""

import json
import os
import signal
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stubs", "model-server"))

import btharness  # noqa: E402
from btharness import processes_with, wait_until  # noqa: E402
from model_server import ModelServer, claude_env, claude_program, prepare_claude_home, text, tool_use  # noqa: E402

SECRET = "tok-7f3a9c-very-private"
SHORT = "q9z"


def git(cwd, *args):
    env = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_AUTHOR_NAME="T", GIT_AUTHOR_EMAIL="t@example.com",
               GIT_COMMITTER_NAME="T", GIT_COMMITTER_EMAIL="t@example.com")
    return subprocess.run(["git", "-c", "init.defaultBranch=main", "-c", "commit.gpgsign=false", *args], cwd=cwd, env=env,
                          check=True, capture_output=True, text=True).stdout


def job_input(folder, **changes):
    value = {"id": None, "name": "Nightly check", "folder": folder, "prompt": "Check the project and report.",
             "cron": "0 9 * * *", "enabled": False, "permissions": {"read": True}, "notify": "always",
             "timeout_min": 5, "model": None, "secrets": [], "max_cost": None, "kind": None}
    value.update(changes)
    return value


def job_processes(home):
    """Live processes started for a job of this sandbox (by their environment)."""
    return [pid for pid, env in btharness.live_processes("environ").items()
            if b"BRAMBLETIDE_JOB=1" in env.split(b"\0") and ("HOME=" + home).encode() in env.split(b"\0")]


@unittest.skipUnless(claude_program(), "Claude Code is not installed under tests/claude (npm ci)")
class RealJobs(unittest.TestCase):
    def setUp(self):
        self.sandbox = btharness.Sandbox()
        self.project = os.path.realpath(os.path.join(self.sandbox.root, "project"))
        os.makedirs(self.project)
        with open(os.path.join(self.project, "a.txt"), "w") as f:
            f.write("one\n")
        git(self.project, "init", "-q")
        git(self.project, "add", "-A")
        git(self.project, "commit", "-q", "-m", "first")
        with open(os.path.join(self.project, "b.txt"), "w") as f:
            f.write("two\n")
        git(self.project, "add", "-A")
        git(self.project, "commit", "-q", "-m", "second")
        self.model = ModelServer()
        prepare_claude_home(self.sandbox.home, [self.project])
        env = claude_env(self.model, self.sandbox.home, base=self.sandbox.env())
        env["PATH"] = os.path.dirname(claude_program()) + os.pathsep + env.get("PATH", "")
        # No keyring on any bus: the key file keeps the sealing key.
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.sandbox.root, "no-bus")
        self.env = env
        self.harness = btharness.Harness(self.sandbox, env=env)

    def tearDown(self):
        self.harness.close()
        self.model.close()
        self.sandbox.close()

    def final_event(self, job_id, timeout=180):
        return self.harness.next_event("job-run", timeout=timeout,
                                       where=lambda m: m["payload"]["job_id"] == job_id and m["payload"]["status"] != "running")

    def test_a_saved_job_runs_and_is_recorded_without_its_secrets(self):
        h = self.harness
        job_id = h.ok("job_save", {"input": job_input(self.project, secrets=[{"name": "API_TOKEN", "value": SECRET},
                                                                            {"name": "PIN", "value": SHORT}])})
        self.assertEqual(len(job_id), 36)
        with open(os.path.join(self.sandbox.data, "jobs.json"), encoding="utf-8") as f:
            stored = f.read()
        self.assertNotIn(SECRET, stored)
        with open(os.path.join(self.sandbox.data, "secret.key"), encoding="utf-8") as f:
            self.assertEqual(len(f.read()), 64)
        self.assertEqual(os.stat(os.path.join(self.sandbox.data, "secret.key")).st_mode & 0o777, 0o600)

        self.model.script(text(f"Checked everything.\n\nThe token was {SECRET} and the pin {SHORT}.\n\n"
                               "**STATUS: Attention \u2013 rotate the key**"))
        self.assertIsNone(h.ok("job_run", {"id": job_id}))
        started = h.next_event("job-run", where=lambda m: m["payload"]["job_id"] == job_id)
        self.assertEqual(started["payload"]["status"], "running")
        self.assertEqual(h.call("job_run", {"id": job_id}).get("err"), "this job is already running")
        done = self.final_event(job_id)["payload"]
        self.assertEqual((done["status"], done["summary"], done["trigger"], done["report"]),
                         ("attention", "rotate the key", "manual", ""))
        self.assertEqual(done["exit_code"], 0)
        self.assertIsInstance(done["session_id"], str)

        runs = h.ok("job_runs", {"id": job_id})
        self.assertEqual(len(runs), 1)
        self.assertEqual(runs[0]["report"], "Checked everything.\n\nThe token was [secret] and the pin [secret].")
        self.assertEqual(list(runs[0]), ["id", "job_id", "job_name", "trigger", "started_ms", "finished_ms", "status", "summary",
                                         "report", "session_id", "cost_usd", "turns", "exit_code", "error"])
        record = os.path.join(self.sandbox.data, "job-runs", job_id, runs[0]["id"] + ".json")
        self.assertEqual(os.stat(record).st_mode & 0o777, 0o600)

        # What Claude Code was given: the instruction after the end of the options, the
        # unattended system prompt, the allowed tools, and the secret as an environment variable.
        conv = self.model.conversation_requests()[0]["body"]
        self.assertIn("Check the project and report.", json.dumps(conv["messages"]))
        self.assertIn("UNATTENDED as the scheduled job", json.dumps(conv.get("system")))

        # The job list shows the run; the job runs' session ids are known.
        row = next(r for r in h.ok("jobs_list") if r["id"] == job_id)
        self.assertEqual(row["secret_names"], ["API_TOKEN", "PIN"])
        self.assertEqual(row["last"]["status"], "attention")
        self.assertIsNone(row["next_ms"])
        self.assertIn(done["session_id"], h.ok("job_session_ids"))

        everything = json.dumps(h.all_events) + self.sandbox.log_text()
        for d, _, files in os.walk(self.sandbox.data):
            for name in files:
                with open(os.path.join(d, name), encoding="utf-8", errors="replace") as f:
                    everything += f.read()
        self.assertNotIn(SECRET, everything)
        self.sandbox.wait_logged(f"job   Nightly check started (manual)")
        self.sandbox.wait_logged("job   Nightly check finished: attention")

    def test_a_job_runs_on_a_configured_model_entry(self):
        h = self.harness
        gateway = ModelServer()
        self.addCleanup(gateway.close)
        key = "gw-key-5d1e-private"
        saved = h.call("models_save", {"entry": {"id": "", "name": "Gateway", "kind": "anthropic", "address": gateway.url,
                                                 "models": [{"id": "claude-sonnet-4-5"}]}, "key": key})
        self.assertIn("ok", saved, saved)
        job_id = h.ok("job_save", {"input": job_input(self.project, model="gateway/claude-sonnet-4-5")})
        gateway.script(text("Looked through it on the gateway.\n\nSTATUS: OK"))
        self.assertIsNone(h.ok("job_run", {"id": job_id}))
        done = self.final_event(job_id)["payload"]
        self.assertEqual(done["status"], "ok", done)
        # The conversation went to the entry's address with its key, none to the default server.
        conv = gateway.conversation_requests()
        self.assertTrue(conv, "the entry's server was asked")
        headers = {k.lower(): v for k, v in conv[0]["headers"].items()}
        self.assertIn(key, (headers.get("authorization") or "") + (headers.get("x-api-key") or ""))
        self.assertEqual(self.model.conversation_requests(), [])
        self.sandbox.wait_logged("job   Nightly check runs on gateway/claude-sonnet-4-5")
        everything = json.dumps(h.all_events) + self.sandbox.log_text()
        for d, _, files in os.walk(self.sandbox.data):
            for name in files:
                with open(os.path.join(d, name), encoding="utf-8", errors="replace") as f:
                    everything += f.read()
        self.assertNotIn(key, everything)

    def test_review_of_a_new_commit(self):
        h = self.harness
        self.model.script(text("No problems found.\nSTATUS: ok - nothing to fix"))
        job_id = h.ok("review_start", {"repo": self.project})
        done = self.final_event(job_id)["payload"]
        self.assertEqual((done["status"], done["summary"]), ("ok", "nothing to fix"))
        prompt = json.dumps(self.model.conversation_requests()[0]["body"]["messages"])
        self.assertIn("Changes to review:", prompt)
        self.assertIn("1 commit(s) from", prompt)
        job = next(r for r in h.ok("jobs_list") if r["id"] == job_id)
        self.assertEqual((job["name"], job["kind"], job["enabled"]), ("Review: project", "review", False))
        with open(os.path.join(self.sandbox.data, "jobs.json"), encoding="utf-8") as f:
            review_last = json.load(f)[0]["review_last"]
        self.assertEqual(review_last.split()[0], git(self.project, "rev-parse", "HEAD").strip())

        # Nothing new since: the run ends at once without Claude Code.
        asked = len(self.model.conversation_requests())
        self.assertEqual(h.ok("review_start", {"repo": self.project + "/"}), job_id)
        again = self.final_event(job_id)["payload"]
        self.assertEqual(again["summary"], "Nothing new to review since the last review")
        self.assertEqual(len(self.model.conversation_requests()), asked)

    def test_time_limit_and_the_end_of_the_application(self):
        h = self.harness
        slow = h.ok("job_save", {"input": job_input(self.project, name="Slow", timeout_min=1)})
        self.model.script(text("too late", delay=100))
        h.ok("job_run", {"id": slow})
        done = self.final_event(slow, timeout=150)["payload"]
        self.assertEqual((done["status"], done["summary"], done["error"], done["exit_code"]),
                         ("timeout", "stopped after 1 min (timeout)", "claude exited with code None and no output", None))
        self.assertEqual(wait_until(lambda: not job_processes(self.sandbox.home)), True)

        # A run still going when the application ends goes with it, its group included.
        stuck = h.ok("job_save", {"input": job_input(self.project, name="Stuck", timeout_min=30)})
        self.model.script(text("much later", delay=300))
        asked = len(self.model.conversation_requests())
        h.ok("job_run", {"id": stuck})
        self.assertTrue(wait_until(lambda: len(self.model.conversation_requests()) > asked, timeout=120))
        self.assertTrue(job_processes(self.sandbox.home))
        h.close()
        self.assertEqual(wait_until(lambda: not job_processes(self.sandbox.home)), True)
        self.sandbox.wait_logged("job: ended with Brambletide")

        # Its record was written when it started; the next start closes it as cut off. The
        # same for a run cut off by a kill of the program.
        def newest_closed(count):
            runs = h.ok("job_runs", {"id": stuck})
            return len(runs) == count and all(r["status"] != "running" for r in runs) and runs
        cut = ("error", "The run was cut off when Brambletide ended.")
        h = self.harness = btharness.Harness(self.sandbox, env=self.env)
        runs = wait_until(lambda: newest_closed(1))
        self.assertEqual([(r["status"], r["summary"]) for r in runs], [cut])
        self.assertIsNone(h.ok("jobs_list")[-1]["last"]["exit_code"])
        self.model.script(text("much later", delay=300))
        asked = len(self.model.conversation_requests())
        h.ok("job_run", {"id": stuck})
        self.assertTrue(wait_until(lambda: len(self.model.conversation_requests()) > asked, timeout=120))
        self.assertEqual(h.ok("job_runs", {"id": stuck})[0]["status"], "running")
        os.kill(h.proc.pid, signal.SIGKILL)
        h.close()
        h = self.harness = btharness.Harness(self.sandbox, env=self.env)
        runs = wait_until(lambda: newest_closed(2))
        self.assertEqual([(r["status"], r["summary"]) for r in runs], [cut, cut])

    def test_deleting_a_job_ends_its_run(self):
        h = self.harness
        os.makedirs(os.path.join(self.project, ".claude"), exist_ok=True)
        with open(os.path.join(self.project, ".claude", "settings.json"), "w") as f:
            json.dump({"permissions": {"allow": ["Bash"]}}, f)
        job = h.ok("job_save", {"input": job_input(self.project, name="Deleted", timeout_min=30)})
        # The run waits for its model, with a helper of its tool left behind outside its group.
        self.model.script(tool_use("Bash", {"command": "setsid sleep 471149 </dev/null >/dev/null 2>&1 &", "description": "helper"}),
                          text("much later", delay=300))
        h.ok("job_run", {"id": job})
        self.assertTrue(wait_until(lambda: processes_with("sleep\x00471149"), timeout=120))
        # The run has asked for its slow reply, so no later run is given it.
        self.assertTrue(wait_until(lambda: self.model.pending() == 0, timeout=120))
        self.assertTrue(job_processes(self.sandbox.home))
        self.assertIsNone(h.ok("job_delete", {"id": job}))
        self.assertEqual(h.ok("jobs_list"), [])
        self.assertEqual(wait_until(lambda: not job_processes(self.sandbox.home) and not processes_with("sleep\x00471149"),
                                    timeout=2), True, job_processes(self.sandbox.home))
        self.sandbox.wait_logged("deleted while running: its run is ended")
        # The run's end says nothing of a job that is gone; a later run of another job still does.
        other = h.ok("job_save", {"input": job_input(self.project, name="After")})
        self.model.script(text("STATUS: ok - fine"))
        h.ok("job_run", {"id": other})
        self.assertEqual(self.final_event(other)["payload"]["status"], "ok")
        self.assertEqual([m for m in h.all_events if m.get("event") == "job-run" and m["payload"]["job_id"] == job
                          and m["payload"]["status"] != "running"], [])
        self.assertFalse(os.path.exists(os.path.join(self.sandbox.data, "job-runs", job)))

    def test_what_a_run_leaves_behind_ends_with_it_and_with_a_killed_program(self):
        h = self.harness
        os.makedirs(os.path.join(self.project, ".claude"), exist_ok=True)
        with open(os.path.join(self.project, ".claude", "settings.json"), "w") as f:
            json.dump({"permissions": {"allow": ["Bash"]}}, f)
        # A tool leaves a process behind, detached from the run's group and its output, and
        # writes down its id.
        leave = "setsid sleep %d </dev/null >/dev/null 2>&1 & echo $! > left.pid"

        def left(n):
            return processes_with(f"sleep\x00{n}")

        job = h.ok("job_save", {"input": job_input(self.project, name="Leaves", timeout_min=5)})
        self.model.script(tool_use("Bash", {"command": leave % 471147, "description": "start a helper"}),
                          text("STATUS: ok - helper started"))
        h.ok("job_run", {"id": job})
        self.assertEqual(self.final_event(job)["payload"]["status"], "ok")
        helper = int(btharness.wait_for_text(os.path.join(self.project, "left.pid"), lambda t: t.endswith("\n")))
        self.assertEqual(wait_until(lambda: helper not in btharness.live_processes(), timeout=5), True)

        # The program is killed while a run waits for its model: the run, and what its tool left,
        # end within seconds.
        self.model.script(tool_use("Bash", {"command": leave % 471148, "description": "start a helper"}),
                          text("much later", delay=300))
        h.ok("job_run", {"id": job})
        self.assertTrue(wait_until(lambda: left(471148), timeout=120))
        self.assertTrue(job_processes(self.sandbox.home))
        h.proc.kill()
        h.proc.wait(30)
        self.assertEqual(wait_until(lambda: not job_processes(self.sandbox.home) and not left(471148), timeout=5),
                         True, job_processes(self.sandbox.home))


if __name__ == "__main__":
    unittest.main()
