"""The session browser with the real Claude Code: a console started by bt-harness runs the
pinned Claude Code against the scripted model server, whose replies call the browser tools of
the session's --browser MCP server; Debian's Chromium (through tests/stubs/chromium) opens a
page served on loopback."""

import os
import sys
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stubs", "model-server"))
import btharness  # noqa: E402
from model_server import ModelServer, claude_env, claude_program, prepare_claude_home, text, tool_use  # noqa: E402
from test_browser import HAVE_CHROMIUM, WRAPPER, Site, chromium_pids_under  # noqa: E402
from test_consoles import Drain, type_prompt  # noqa: E402

STOP = "The person stopped this session's browser with Stop. Ask them before you open it again."


def tool_results(server):
    """The text of every tool result Claude Code sent back, in order, each once."""
    seen, out = set(), []
    for r in server.conversation_requests():
        for m in r["body"].get("messages", []):
            if m.get("role") != "user" or not isinstance(m.get("content"), list):
                continue
            for block in m["content"]:
                if block.get("type") != "tool_result" or block.get("tool_use_id") in seen:
                    continue
                seen.add(block["tool_use_id"])
                content = block.get("content")
                if isinstance(content, list):
                    content = "\n".join(c.get("text", "") for c in content if c.get("type") == "text")
                out.append((content or "", bool(block.get("is_error"))))
    return out


def refusals(results):
    """Each result's own text (Claude Code may add a note of its own after a blank line)."""
    return [(t.split("\n\n")[0], e) for t, e in results]


def tools_connected(debug_log, timeout=60):
    """Waits until Claude Code's own debug log (its --debug-file) says the program's browser tool
    server is connected: a prompt sent before would find no browser tools to call."""
    said = '[MCP] Server "brambletide" connected'
    log = btharness.wait_for_text(debug_log, lambda t: said in t, timeout=timeout)
    assert said in log, "Claude Code never connected the browser tool server: " + log[-2000:]


def tool(name, args):
    return tool_use("mcp__brambletide__" + name, args)


@unittest.skipUnless(claude_program(), "Claude Code is not installed under tests/claude (npm ci)")
@unittest.skipUnless(HAVE_CHROMIUM, "Chromium is not installed (bash scripts/deps.sh)")
class ClaudeDrivesTheBrowser(unittest.TestCase):
    def setUp(self):
        self.sandbox = btharness.Sandbox()
        self.addCleanup(self.sandbox.close)
        self.work = os.path.realpath(os.path.join(self.sandbox.root, "project"))
        self.debug_log = os.path.join(self.sandbox.root, "claude-debug.txt")
        os.makedirs(self.work)
        self.model = ModelServer()
        self.addCleanup(self.model.close)
        self.site = Site()
        self.addCleanup(self.site.close)
        prepare_claude_home(self.sandbox.home, [self.work])
        env = claude_env(self.model, self.sandbox.home, base=self.sandbox.env())
        env["PATH"] = os.path.dirname(claude_program()) + ":" + env["PATH"]
        env["BRAMBLETIDE_BROWSER"] = os.path.abspath(WRAPPER)
        self.h = btharness.Harness(self.sandbox, env=env)
        self.addCleanup(self.reap)

    def reap(self):
        self.h.close()
        deadline = time.time() + 10
        while chromium_pids_under(self.sandbox.root) and time.time() < deadline:
            time.sleep(0.1)

    def prompt(self, d, sid, words, done_word):
        type_prompt(self.h, sid, words)
        self.assertTrue(d.until(sid, done_word.encode(), timeout=180), d.out.get(sid, b"")[-3000:])

    def test_open_read_type_click_screenshot_and_stop(self):
        url = f"http://localhost:{self.site.port}/form"
        self.model.script(
            tool("browser_open", {"url": url}),
            tool("browser_read", {}),
            tool("browser_type", {"ref": 1, "text": "Ada"}),
            tool("browser_click", {"text": "Greet"}),
            tool("browser_screenshot", {"save_to": "docs/shot.png"}),
            text("BROWSER_ROUND_DONE"))
        d = Drain(self.h)
        sid = str(uuid.uuid4())
        self.assertIsNone(self.h.ok("session_spawn", {"id": sid, "cwd": self.work, "args": ["--session-id", sid, "--debug-file", self.debug_log], "cols": 120, "rows": 40}))
        self.assertTrue(d.until(sid, b"Claude Code", timeout=60), d.out.get(sid, b"")[-2000:])
        # The program's browser tools are there to call once Claude Code has connected their server.
        tools_connected(self.debug_log)
        self.prompt(d, sid, "look at the form", "BROWSER_ROUND_DONE")

        # Claude Code told the model of the server's tools (listed, or named as tools it can load):
        # in its first request, or, when it made that one while it still took the server's tools
        # in after the connection (it then names the server as still connecting), in the next.
        import json as _json
        asked = [_json.dumps(r["body"]) for r in self.model.conversation_requests()]
        told = asked[0]
        if "mcp__brambletide__browser_open" not in told and "still connecting" in told and "brambletide" in told:
            told = asked[1]
        for name in ("browser_open", "browser_read", "browser_click", "browser_type", "browser_screenshot", "browser_close", "model_list"):
            self.assertIn("mcp__brambletide__" + name, told)

        results = tool_results(self.model)
        self.assertEqual(len(results), 5, results)
        self.assertEqual(results[0], (f'Now at {url} - "Form"\nbrowser_read lists what is on it.', False))
        self.assertIn('[1] text field "Your name"', results[1][0])
        self.assertEqual(results[2], ('Typed "Ada" into input "Your name".', False))
        self.assertTrue(results[3][0].startswith(f'Clicked button "Greet". Now at {url}'), results[3])
        shot = os.path.join(self.work, "docs", "shot.png")
        self.assertTrue(results[4][0].startswith("Saved to " + shot), results[4])
        with open(shot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.h.next_event("browser-act", where=lambda m: m["payload"].get("what") == 'Clicking button "Greet"')
        frame = self.h.ok("browser_frame", {"id": sid, "have": 0, "waitMs": 20000})
        self.assertEqual(frame[16:18], b"\xff\xd8")

        # The person's Stop: every later call is refused until they let it run again.
        self.assertTrue(self.h.ok("browser_stop", {"id": sid}))
        self.model.script(tool("browser_read", {}), tool("browser_open", {"url": url}), text("AFTER_STOP_DONE"))
        self.prompt(d, sid, "read it again", "AFTER_STOP_DONE")
        self.assertEqual(refusals(tool_results(self.model)[5:]), [(STOP, True), (STOP, True)])
        self.assertTrue(self.h.ok("browser_resume", {"id": sid}))
        self.model.script(tool("browser_open", {"url": url}), text("RESUMED_DONE"))
        self.prompt(d, sid, "once more", "RESUMED_DONE")
        self.assertEqual(tool_results(self.model)[7], (f'Now at {url} - "Form"\nbrowser_read lists what is on it.', False))
        self.assertIsNone(self.h.ok("session_kill", {"id": sid}))

    def test_a_page_that_opens_dialog_after_dialog_costs_one_ordinary_call(self):
        url = f"http://localhost:{self.site.port}/loop"
        self.model.script(
            tool("browser_open", {"url": url}),
            tool("browser_eval", {"script": "document.title"}),
            text("DIALOGS_DONE"))
        d = Drain(self.h)
        sid = str(uuid.uuid4())
        self.assertIsNone(self.h.ok("session_spawn", {"id": sid, "cwd": self.work, "args": ["--session-id", sid, "--debug-file", self.debug_log], "cols": 120, "rows": 40}))
        self.assertTrue(d.until(sid, b"Claude Code", timeout=60), d.out.get(sid, b"")[-2000:])
        # The program's browser tools are there to call once Claude Code has connected their server.
        tools_connected(self.debug_log)
        self.prompt(d, sid, "open the loop page", "DIALOGS_DONE")

        results = tool_results(self.model)
        self.assertEqual(len(results), 2, results)
        opened, is_error = results[0]
        self.assertFalse(is_error, opened)
        self.assertTrue(opened.startswith(f'Now at {url} - "Loop"\n1 new error in the console (browser_console shows them).\n'
                                          'browser_read lists what is on it.\nThe page opened '), opened)
        self.assertIn("\n- alert: loop 1\n", opened)
        self.assertIn("\n- alert: loop 10\n- and ", opened)
        self.assertEqual(results[1], ("Loop", False))
        # The call took as long as an ordinary one: the page's dialogs held nothing up (the
        # browser waits 20 s at most for a page; a held dialog made it 60 s).
        asked = self.model.conversation_requests()
        took = asked[1]["at"] - asked[0]["at"]
        self.assertLess(took, 20, took)
        self.assertIsNone(self.h.ok("session_kill", {"id": sid}))


if __name__ == "__main__":
    unittest.main()
