"""Other models and workers with the real Claude Code: a console started by bt-harness runs the
pinned Claude Code against one scripted model server, whose replies call the model and worker
tools of the session's --browser MCP server; the worker is the real Claude Code again, run on a
configured entry that points at a second scripted model server."""

import os
import re
import sys
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stubs", "model-server"))
import btharness  # noqa: E402
from btharness import processes_with, wait_until  # noqa: E402
from model_server import ModelServer, claude_env, claude_program, prepare_claude_home, text  # noqa: E402
from test_browser_claude import refusals, tool, tool_results  # noqa: E402
from test_consoles import Drain, type_prompt  # noqa: E402

OFF = ("Other models are switched off for this session. The person switches them on in the session's More menu "
       "(\"Let Claude hand work to other models\"). Do not ask again unless they say so.")


@unittest.skipUnless(claude_program(), "Claude Code is not installed under tests/claude (npm ci)")
class ClaudeHandsWorkToWorkers(unittest.TestCase):
    def setUp(self):
        self.sandbox = btharness.Sandbox()
        self.addCleanup(self.sandbox.close)
        self.work = os.path.realpath(os.path.join(self.sandbox.root, "project"))
        os.makedirs(self.work)
        with open(os.path.join(self.work, "a.txt"), "w") as f:
            f.write("hello from a\n")
        self.model = ModelServer()
        self.addCleanup(self.model.close)
        self.other = ModelServer()
        self.addCleanup(self.other.close)
        prepare_claude_home(self.sandbox.home, [self.work])
        env = claude_env(self.model, self.sandbox.home, base=self.sandbox.env())
        env["PATH"] = os.path.dirname(claude_program()) + ":" + env["PATH"]
        self.h = btharness.Harness(self.sandbox, env=env)
        self.addCleanup(self.h.close)
        self.d = Drain(self.h)

    def prompt(self, sid, words, done_word):
        type_prompt(self.h, sid, words)
        self.assertTrue(self.d.until(sid, done_word.encode(), timeout=180), self.d.out.get(sid, b"")[-3000:])

    def start_session(self):
        sid = str(uuid.uuid4())
        self.assertIsNone(self.h.ok("session_spawn", {"id": sid, "cwd": self.work, "args": ["--session-id", sid], "cols": 120, "rows": 40}))
        self.assertTrue(self.d.until(sid, b"Claude Code", timeout=60), self.d.out.get(sid, b"")[-2000:])
        return sid

    def test_a_worker_reports_is_listed_stops_and_ends_with_the_program(self):
        h = self.h
        h.ok("models_save", {"entry": {"name": "Helper", "address": self.other.url, "models": [{"id": "claude-helper"}]}})
        sid = self.start_session()

        # Switched off: the tools answer the refusal and start nothing.
        self.model.script(tool("model_list", {}), text("OFF_ROUND_DONE"))
        self.prompt(sid, "who else is there", "OFF_ROUND_DONE")
        self.assertEqual(refusals(tool_results(self.model)), [(OFF, True)])

        # Switched on: list, start a worker, wait for its report.
        self.assertIsNone(h.ok("workers_allow", {"id": sid, "on": True}))
        self.other.script(text("WORKER_REPORT: the greeting is in a.txt", usage={"input_tokens": 1500, "output_tokens": 40}))
        self.model.script(
            tool("model_list", {}),
            tool("worker_start", {"model": "helper/claude-helper", "task": "Find the greeting and say where it is"}),
            tool("worker_result", {"id": "w1", "wait_seconds": 90}),
            text("WORKER_ROUND_DONE"))
        self.prompt(sid, "hand it over", "WORKER_ROUND_DONE")
        results = tool_results(self.model)[1:]
        self.assertEqual(len(results), 3, results)
        self.assertEqual(results[0], ("Models you may hand work to (name them as entry/model):\n"
                                      "- helper/claude-helper (Helper). Stays on this computer. For: model_ask and worker_start.\n"
                                      "Check what they answer before you rely on it.", False))
        self.assertTrue(results[1][0].startswith("Worker w1 started on claude-helper (Helper)."), results[1])
        finished = re.match(r"Worker w1 finished in (\d+) s \((\d+) turns?, (\d+) tokens in, (\d+) out\)\. Its report:\n\n(.*)",
                            results[2][0], re.S)
        self.assertTrue(finished, results[2])
        self.assertEqual(finished.group(5).split("\n\n")[0], "WORKER_REPORT: the greeting is in a.txt")

        # The worker was the real Claude Code on the entry: its requests reached the other server,
        # asking for the entry's model, read-only.
        asked = self.other.conversation_requests()
        self.assertTrue(asked)
        self.assertEqual(asked[0]["body"]["model"], "claude-helper")
        names = {t.get("name") for t in asked[0]["body"]["tools"]}
        self.assertIn("Read", names)
        self.assertFalse(names & {"Bash", "Edit", "Write"}, names)

        runs = h.ok("workers_list", {"id": sid})
        self.assertEqual(len(runs), 1)
        run = runs[0]
        self.assertEqual({k: run[k] for k in ("id", "tab", "kind", "entry", "entry_name", "model", "status", "report", "local")},
                         {"id": "w1", "tab": sid, "kind": "agent", "entry": "helper", "entry_name": "Helper", "model": "claude-helper",
                          "status": "done", "report": "WORKER_REPORT: the greeting is in a.txt", "local": True})
        self.assertGreaterEqual(run["tokens_in"], 1500)
        self.assertGreaterEqual(run["tokens_out"], 40)
        self.assertEqual((run["tokens_in"], run["tokens_out"], run["turns"]),
                         tuple(int(finished.group(i)) for i in (3, 4, 2)))
        self.assertGreaterEqual(run["turns"], 1)
        self.assertGreaterEqual(run["finished_ms"], run["started_ms"])
        self.sandbox.wait_logged("workers: ")

        # A worker whose model takes its time is stopped on request: its process group ends.
        self.other.script(text("never given", delay=150))
        self.model.script(tool("worker_start", {"task": "SLOW-TASK-4711 look around"}), text("SLOW_STARTED"))
        self.prompt(sid, "start a slow one", "SLOW_STARTED")
        wait_until(lambda: processes_with("SLOW-TASK-4711"), timeout=60, what="the slow worker's process")
        wait_until(lambda: len(self.other.conversation_requests()) > len(asked), timeout=60, what="the slow worker asking its model")
        self.assertIsNone(h.ok("workers_stop", {"run": "w2"}))
        wait_until(lambda: not processes_with("SLOW-TASK-4711"), timeout=30, what="the stopped worker's process to end")
        w2 = [r for r in h.ok("workers_list", {"id": sid}) if r["id"] == "w2"][0]
        self.assertEqual((w2["status"], w2["report"]), ("stopped", "Stopped."))
        self.assertEqual(h.call("workers_stop", {"run": "w2"})["err"], "Worker w2 is not running (stopped).")

        # A worker still running when the program ends is ended with it.
        self.other.script(text("never given either", delay=150))
        self.model.script(tool("worker_start", {"task": "QUIT-TASK-4712 look around"}), text("QUIT_STARTED"))
        self.prompt(sid, "start another", "QUIT_STARTED")
        wait_until(lambda: processes_with("QUIT-TASK-4712"), timeout=60, what="the last worker's process")
        self.h.close()
        wait_until(lambda: not processes_with("QUIT-TASK-4712"), timeout=30, what="no worker left after quit")

    def test_a_worker_ends_with_a_killed_program(self):
        h = self.h
        h.ok("models_save", {"entry": {"name": "Helper", "address": self.other.url, "models": [{"id": "claude-helper"}]}})
        sid = self.start_session()
        self.assertIsNone(h.ok("workers_allow", {"id": sid, "on": True}))
        self.other.script(text("never given", delay=150))
        self.model.script(tool("worker_start", {"model": "helper/claude-helper", "task": "KILL-TASK-4713 look around"}),
                          text("KILL_STARTED"))
        self.prompt(sid, "start one", "KILL_STARTED")
        wait_until(lambda: processes_with("KILL-TASK-4713"), timeout=60, what="the worker's process")
        wait_until(lambda: self.other.conversation_requests(), timeout=60, what="the worker asking its model")
        h.proc.kill()
        h.proc.wait(30)
        wait_until(lambda: not processes_with("KILL-TASK-4713"), timeout=5, what="no worker left after kill -9")


if __name__ == "__main__":
    unittest.main()
