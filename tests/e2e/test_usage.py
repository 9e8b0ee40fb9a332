"""Usage accounting through bt-harness: the real Claude Code (pinned under tests/claude) writes
its transcripts against the scripted model server, which reports known token counts with cache
writes and reads; the Stop hook refreshes the tally, and the usage commands answer exactly what
those counts cost."""

import json
import os
import subprocess
import sys
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stubs", "model-server"))

import btharness  # noqa: E402
from model_server import ModelServer, claude_env, claude_program, prepare_claude_home, text, tool_use  # noqa: E402

PROGRAM = os.path.join(btharness.BUILD, "brambletide")

# Dollars per million tokens of claude-sonnet-4-6: input, output, cache read.
SONNET = (3.0, 15.0, 0.3)

USAGE_1 = {"input_tokens": 1200, "output_tokens": 340, "cache_read_input_tokens": 51000,
           "cache_creation_input_tokens": 3000,
           "cache_creation": {"ephemeral_5m_input_tokens": 2000, "ephemeral_1h_input_tokens": 1000}}
USAGE_2 = {"input_tokens": 15, "output_tokens": 77, "cache_read_input_tokens": 54000,
           "cache_creation_input_tokens": 400,
           "cache_creation": {"ephemeral_5m_input_tokens": 400, "ephemeral_1h_input_tokens": 0}}
MYSTERY = {"input_tokens": 10, "output_tokens": 20, "cache_read_input_tokens": 0, "cache_creation_input_tokens": 0}


def cost(u, prices):
    p_in, p_out, p_cr = prices
    writes = max(u["cache_creation_input_tokens"],
                 sum(u.get("cache_creation", {}).get(k, 0) for k in ("ephemeral_5m_input_tokens", "ephemeral_1h_input_tokens")))
    w1h = min(writes, u.get("cache_creation", {}).get("ephemeral_1h_input_tokens", 0))
    return (u["input_tokens"] * p_in + u["output_tokens"] * p_out + u["cache_read_input_tokens"] * p_cr
            + (writes - w1h) * p_in * 1.25 + w1h * p_in * 2) / 1000000


def tokens(*usages):
    return {"input": sum(u["input_tokens"] for u in usages), "output": sum(u["output_tokens"] for u in usages),
            "cache_read": sum(u["cache_read_input_tokens"] for u in usages),
            "cache_write": sum(u["cache_creation_input_tokens"] for u in usages)}


def transcript_tally(home, session):
    """Claude Code's own running total from the transcript's last cost-state entry, or None."""
    projects = os.path.join(home, ".claude", "projects")
    total = None
    for folder in os.listdir(projects):
        path = os.path.join(projects, folder, session + ".jsonl")
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                for line in f:
                    entry = json.loads(line)
                    if entry.get("type") == "cost-state":
                        total = float(entry.get("totalCostUSD") or 0)
    return total


def session_cost(estimate, tally):
    """Claude Code's own total wins unless the list-price estimate is larger; (cost, estimated)."""
    if tally is None or estimate > tally + 1e-9:
        return estimate, True
    return tally, False


ZERO = {"input": 0, "output": 0, "cache_read": 0, "cache_write": 0}
ROW_KEYS = ["session", "cwd", "cost", "estimated", "tokens", "agents", "agent_tokens", "agent_cost", "messages",
            "last_ms", "model", "ctx_tokens", "ctx_limit", "unpriced_models"]


@unittest.skipUnless(claude_program(), "Claude Code is not installed under tests/claude (npm ci)")
class RealUsage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sandbox = btharness.Sandbox()
        # The program and Claude Code on one clock, at noon of a leap day in a half-hour zone:
        # the turns land on the clock's day, however long the run takes and whenever it runs.
        cls.clock = btharness.test_clock("2028-02-29 12:00:00", "America/St_Johns") or {}
        cls.project = os.path.realpath(os.path.join(cls.sandbox.root, "project"))
        os.makedirs(cls.project)
        cls.model = ModelServer()
        prepare_claude_home(cls.sandbox.home, [cls.project])
        cls.harness = btharness.Harness(cls.sandbox, env=cls.sandbox.env(APPIMAGE=PROGRAM, **cls.clock))
        assert cls.harness.ok("global_hooks_set", {"enable": True})

        target = os.path.join(cls.project, "notes.txt")
        cls.model.script(tool_use("Write", {"file_path": target, "content": "counted\n"}, usage=USAGE_1, model="claude-sonnet-4-6"),
                         text("Written.", usage=USAGE_2, model="claude-sonnet-4-6"))
        cls.session = cls.run_claude()
        cls.harness.next_event("usage-update", timeout=60)
        cls.model.script(text("Who knows.", usage=MYSTERY, model="claude-mystery-9"))
        cls.mystery = cls.run_claude()
        cls.harness.next_event("usage-update", timeout=60)

    @classmethod
    def run_claude(cls):
        session = str(uuid.uuid4())
        r = subprocess.run([claude_program(), "-p", "please write the file", "--session-id", session,
                            "--permission-mode", "acceptEdits"],
                           cwd=cls.project, env=claude_env(cls.model, cls.sandbox.home, base=cls.sandbox.env(**cls.clock)),
                           capture_output=True, text=True, timeout=180)
        assert r.returncode == 0, r.stderr
        return session

    @classmethod
    def tearDownClass(cls):
        cls.harness.close()
        cls.model.close()
        cls.sandbox.close()

    def expected_row(self):
        spent, estimated = session_cost(cost(USAGE_1, SONNET) + cost(USAGE_2, SONNET),
                                        transcript_tally(self.sandbox.home, self.session))
        return {"tokens": tokens(USAGE_1, USAGE_2), "cost": spent, "estimated": estimated}

    def expected_mystery(self):
        # No price: its estimate is 0, so only Claude Code's own total can give it a cost.
        return session_cost(0.0, transcript_tally(self.sandbox.home, self.mystery))

    def test_sessions_give_exact_tokens_and_cost(self):
        rows = self.harness.ok("usage_sessions", {"ids": [self.session, self.mystery, "no-such-session", self.session]})
        self.assertEqual([r["session"] for r in rows if r["session"] == self.session], [self.session])
        row = next(r for r in rows if r["session"] == self.session)
        self.assertEqual(list(row), ROW_KEYS)
        want = self.expected_row()
        self.assertEqual(row["tokens"], want["tokens"])
        self.assertAlmostEqual(row["cost"], want["cost"], places=12)
        self.assertEqual(row["estimated"], want["estimated"])
        self.assertEqual(row["messages"], 2)
        self.assertEqual(row["model"], "claude-sonnet-4-6")
        self.assertEqual(row["cwd"], self.project)
        self.assertEqual(row["ctx_tokens"], 15 + 54000 + 400)
        self.assertEqual(row["ctx_limit"], 1000000)
        self.assertEqual((row["agents"], row["agent_tokens"], row["agent_cost"]), (0, ZERO, 0))
        self.assertEqual(row["unpriced_models"], [])

        # The model without a price is listed and costs nothing.
        other = next(r for r in rows if r["session"] == self.mystery)
        self.assertEqual((other["model"], other["tokens"]), ("claude-mystery-9", tokens(MYSTERY)))
        self.assertEqual((other["cost"], other["estimated"]), self.expected_mystery())
        self.assertEqual(other["unpriced_models"], ["claude-mystery-9"])
        self.assertEqual(self.harness.ok("usage_sessions", {"ids": []}), [])
        self.assertIn("command usage_sessions missing required key ids", self.harness.call("usage_sessions", {})["err"])

    def test_reports_for_their_windows(self):
        want = self.expected_row()
        for days, n in ((0, 1), (7, 7), (30, 30), (400, 366)):
            with self.subTest(days=days):
                report = self.harness.ok("usage_report", {"days": days})
                self.assertEqual(list(report), ["days", "sessions", "today", "week", "month", "unknown_models", "prices_as_of"])
                self.assertEqual(len(report["days"]), n)
                self.assertEqual(report["days"][-1]["day"], btharness.clock_date(self.clock))
                self.assertEqual(report["days"][-1]["tokens"], tokens(USAGE_1, USAGE_2, MYSTERY))
                self.assertTrue(all(d["cost"] == 0 and d["tokens"] == ZERO for d in report["days"][:-1]))
                for key in ("today", "week", "month"):
                    self.assertAlmostEqual(report[key], want["cost"] + self.expected_mystery()[0], places=12)
                self.assertEqual({s["session"] for s in report["sessions"]}, {self.session, self.mystery})
                row = next(s for s in report["sessions"] if s["session"] == self.session)
                self.assertEqual(row["tokens"], want["tokens"])
                self.assertAlmostEqual(row["cost"], want["cost"], places=12)
                self.assertEqual(report["unknown_models"], ["claude-mystery-9"])
                self.assertEqual(report["prices_as_of"], "2026-09-25")
        self.assertIn("invalid args `days` for command `usage_report`", self.harness.call("usage_report", {"days": -1})["err"])
        # The report rescans but tells no window: the two runs brought exactly two updates.
        self.assertEqual(len([e for e in self.harness.all_events if e["event"] == "usage-update"]), 2)
        self.assertTrue(all(e["payload"] == {} for e in self.harness.all_events if e["event"] == "usage-update"))

    def test_z_damaged_cache_is_rebuilt(self):
        cache_path = os.path.join(self.sandbox.data, "usage-cache.json")
        with open(cache_path, encoding="utf-8") as f:
            cache = json.load(f)
        self.assertEqual(list(cache), ["version", "files", "agents"])
        # The same numbers, one field gone: the file is not trusted and is built again.
        for record in cache["files"].values():
            record["days"] = {}
            record.pop("ctx_tokens")
        with open(cache_path, "w", encoding="utf-8") as f:
            json.dump(cache, f)
        type(self).harness.close()
        again = type(self).harness = btharness.Harness(self.sandbox, env=self.sandbox.env(APPIMAGE=PROGRAM, **self.clock))
        again.next_event("usage-update", timeout=60)
        row = again.ok("usage_sessions", {"ids": [self.session]})[0]
        self.assertEqual(row["tokens"], self.expected_row()["tokens"])
        with open(cache_path, encoding="utf-8") as f:
            rebuilt = json.load(f)
        self.assertEqual(rebuilt["version"], 2)
        self.assertTrue(all("ctx_tokens" in r for r in rebuilt["files"].values()))


if __name__ == "__main__":
    unittest.main()
