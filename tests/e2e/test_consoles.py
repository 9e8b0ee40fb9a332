"""Consoles end to end through bt-harness: the real Claude Code (pinned under tests/claude)
started interactively in a console against the scripted model server, and small stand-ins for
`claude` that show the terminal's size, flood output or list their descriptors. Console output
is fetched with console_next and read with a frame decoder written here."""

import base64
import json
import os
import re
import stat
import struct
import sys
import tempfile
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stubs", "model-server"))

import btharness  # noqa: E402
from model_server import ModelServer, claude_env, claude_program, prepare_claude_home, text  # noqa: E402


def decode_frame(data):
    """The console frame: little-endian u64 next position, then records of u16 id length, the
    id, u32 output length and the output."""
    assert len(data) >= 8, "a frame has at least 8 bytes"
    (nxt,) = struct.unpack_from("<Q", data, 0)
    off, chunks = 8, []
    while off < len(data):
        (n,) = struct.unpack_from("<H", data, off)
        off += 2
        sid = data[off:off + n].decode()
        off += n
        (m,) = struct.unpack_from("<I", data, off)
        off += 4
        assert off + m <= len(data), "a record runs past the frame"
        chunks.append((sid, data[off:off + m]))
        off += m
    return nxt, chunks


class Drain:
    """Follows the output queue as the page does: learn the end, then poll from there."""

    def __init__(self, harness):
        self.h = harness
        nxt, chunks = decode_frame(harness.ok("console_next", {"waitMs": 0}))
        assert chunks == []
        self.pos = nxt
        self.out = {}

    def poll(self, wait_ms=1000):
        nxt, chunks = decode_frame(self.h.ok("console_next", {"after": self.pos, "waitMs": wait_ms}))
        assert nxt >= self.pos
        for sid, data in chunks:
            self.out[sid] = self.out.get(sid, b"") + data
        self.pos = nxt
        return chunks

    def seen(self, sid, needle):
        """The needle in the raw output or in its screen text: a terminal program may draw the
        blank between two words as a cursor move."""
        raw = self.out.get(sid, b"")
        return needle in raw or needle in screen_text(raw)

    def until(self, sid, needle, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.seen(sid, needle):
                return True
            self.poll(500)
        return self.seen(sid, needle)


def type_prompt(h, sid, words, timeout=60):
    """Types a prompt into a Claude Code console and sends it. Claude Code keeps what is typed
    while it starts, so the words go at once; the Enter goes once they show on its screen, as
    words and Enter that arrive in one read are taken as a paste, which does not send."""
    d = Drain(h)
    assert h.ok("session_write", {"id": sid, "data": words}) is None
    if not d.until(sid, words.encode(), timeout=timeout):
        raise AssertionError("the typed prompt never showed: " + repr(d.out.get(sid, b"")[-2000:]))
    assert h.ok("session_write", {"id": sid, "data": "\r"}) is None


# A letter no prompt or hint of Claude Code starts with.
PROBE = "\u00a4"


def ready_for_keys(h, sid, timeout=60):
    """Returns once Claude Code reads keys at its prompt, the prompt empty again, for a sender
    that writes the words and the Enter close together (the phone): before Claude Code reads,
    both reach it in one read, taken as a paste, which does not send; and it drops what comes a
    moment after it draws its prompt. So a probe letter is written until Claude Code draws it
    with its cursor after it (the terminal's own echo, before Claude Code reads, has no cursor),
    then erased (as often as it was written: an erase at an empty prompt does nothing) until the
    empty prompt's hint shows again."""
    d = Drain(h)
    deadline = time.time() + timeout
    written = 0
    while True:
        assert h.ok("session_write", {"id": sid, "data": PROBE}) is None
        written += 1
        if d.until(sid, (PROBE + "\x1b[7m").encode(), timeout=2):
            break
        if time.time() > deadline:
            raise AssertionError("the probe letter never showed at the prompt: " + repr(d.out.get(sid, b"")[-2000:]))
    d.out[sid] = b""
    assert h.ok("session_write", {"id": sid, "data": "\x7f" * written}) is None
    if not d.until(sid, b"? for shortcuts", timeout=max(5, deadline - time.time())):
        raise AssertionError("the prompt did not empty again: " + repr(d.out.get(sid, b"")[-2000:]))


def screen_text(raw):
    """Terminal output with escape sequences turned into single blanks."""
    text = re.sub(rb"\x1b\][^\x07\x1b]*(\x07|\x1b\\)", b"", raw)
    text = re.sub(rb"\x1b\[[0-9;?<>=]*[ -/]*[@-~]", b" ", text)
    return re.sub(rb"[ \r\n]+", b" ", text)


def stand_in(folder, body):
    """A `claude` on PATH that runs the shell body."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "claude")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, stat.S_IRWXU)
    return folder


class StandInConsoles(unittest.TestCase):
    def setUp(self):
        self.sandbox = btharness.Sandbox()
        self.work = os.path.join(self.sandbox.root, "work")
        os.makedirs(self.work)
        self.bin = os.path.join(self.sandbox.root, "bin")

    def tearDown(self):
        self.sandbox.close()

    def harness(self, body):
        stand_in(self.bin, body)
        env = self.sandbox.env(PATH=self.bin + ":" + os.environ["PATH"])
        h = btharness.Harness(self.sandbox, env=env)
        self.addCleanup(h.close)
        return h

    def spawn(self, h, sid, cols=80, rows=24):
        self.assertEqual(h.call("session_spawn", {"id": sid, "cwd": self.work, "args": [], "cols": cols, "rows": rows}),
                         {"id": h._next_id - 1, "ok": None})

    def test_resize_reaches_the_child(self):
        h = self.harness("trap 'echo \"size $(stty size)\"' WINCH\necho \"size $(stty size)\"\n"
                         "while :; do sleep 0.05; done\n")
        d = Drain(h)
        self.spawn(h, "r1", 100, 30)
        self.assertTrue(d.until("r1", b"size 30 100"))
        self.assertIsNone(h.ok("session_resize", {"id": "r1", "cols": 132, "rows": 43}))
        self.assertTrue(d.until("r1", b"size 43 132"))
        self.assertIsNone(h.ok("session_resize", {"id": "r1", "cols": 3, "rows": 0}))
        self.assertTrue(d.until("r1", b"size 2 10"))
        self.assertEqual(h.call("session_resize", {"id": "nope", "cols": 80, "rows": 24})["err"], "no session nope")
        # Widths are unsigned 16-bit numbers: anything else is refused before the body runs.
        for bad in (-1, 70000, 12.5, "80"):
            self.assertIn("err", h.call("session_resize", {"id": "r1", "cols": bad, "rows": 24}), bad)
        self.assertIsNone(h.ok("session_kill", {"id": "r1"}))
        ev = h.next_event("pty-exit", where=lambda m: m["payload"]["id"] == "r1")
        self.assertEqual(ev["payload"]["code"], 1)
        self.assertEqual(h.ok("sessions_running"), [])

    def test_exit_comes_after_the_last_output(self):
        # Floods a known amount, then ends: pty-exit's seq covers every chunk of it.
        h = self.harness("i=0; while [ $i -lt 3000 ]; do i=$((i+1)); echo \"line $i of the flood\"; done; exit 4\n")
        d = Drain(h)
        self.spawn(h, "flood")
        ev = h.next_event("pty-exit", where=lambda m: m["payload"]["id"] == "flood")
        self.assertEqual(ev["payload"]["code"], 4)
        seq = ev["payload"]["seq"]
        while d.pos < seq:
            d.poll(1000)
        self.assertIn(b"line 3000 of the flood\r\n", d.out["flood"])
        self.assertEqual(d.out["flood"].count(b"of the flood"), 3000)

    def test_ten_consoles_at_once(self):
        h = self.harness("stty -echo\ni=0; while [ $i -lt 300 ]; do i=$((i+1)); echo \"$BRAMBLETIDE_TAB:$i\"; done\n"
                         "echo \"$BRAMBLETIDE_TAB:done\"; read x\n")
        d = Drain(h)
        ids = ["ten-%d" % i for i in range(10)]
        rids = [h.send("session_spawn", {"id": sid, "cwd": self.work, "args": [], "cols": 80, "rows": 24})
                for sid in ids]
        for rid in rids:
            self.assertEqual(h.wait(rid).get("ok", "failed"), None)
        for sid in ids:
            self.assertTrue(d.until(sid, (sid + ":done").encode()), sid)
        self.assertEqual(sorted(h.ok("sessions_running")), sorted(ids))
        for sid in ids:
            lines = d.out[sid].decode().split("\r\n")
            self.assertEqual(lines[:301], ["%s:%d" % (sid, i) for i in range(1, 301)] + [sid + ":done"])
        # Every stand-in holds its own terminal as 0, 1 and 2 and, besides the script the
        # shell reads, nothing else: no other console's terminal, no descriptor of ours.
        terminals = set()
        # Each console's program runs under a keeper of its own.
        keepers = child_pids(h.proc.pid)
        self.assertEqual(len(keepers), 10)
        kids = [pid for keeper in keepers for pid in child_pids(keeper)]
        self.assertEqual(len(kids), 10)
        for pid in kids:
            fds = {fd: os.readlink("/proc/%d/fd/%s" % (pid, fd)) for fd in os.listdir("/proc/%d/fd" % pid)}
            self.assertEqual(len({fds["0"], fds["1"], fds["2"]}), 1, fds)
            self.assertTrue(fds["0"].startswith("/dev/pts/"), fds)
            terminals.add(fds["0"])
            others = {fd: target for fd, target in fds.items() if fd not in ("0", "1", "2")}
            self.assertTrue(all(t == os.path.join(self.bin, "claude") for t in others.values()), fds)
        self.assertEqual(len(terminals), 10)
        for sid in ids:
            self.assertIsNone(h.ok("session_write", {"id": sid, "data": "bye\n"}))
        for _ in ids:
            h.next_event("pty-exit")
        self.assertEqual(h.ok("sessions_running"), [])

    def test_input_kill_and_refusals(self):
        h = self.harness("stty -echo\nwhile read line; do echo \"you said [$line]\"; done\n")
        d = Drain(h)
        self.spawn(h, "talk")
        self.assertEqual(h.call("session_spawn", {"id": "talk", "cwd": self.work, "args": [], "cols": 80, "rows": 24})["err"],
                         "session talk is already running")
        self.assertIsNone(h.ok("session_write", {"id": "talk", "data": "héllo\n"}))
        self.assertTrue(d.until("talk", "you said [héllo]".encode()))
        self.assertEqual(h.call("session_write", {"id": "nobody", "data": "x"})["err"], "no session nobody")
        self.assertIsNone(h.ok("session_kill", {"id": "nobody"}))
        missing = os.path.join(self.work, "missing")
        self.assertEqual(h.call("session_spawn", {"id": "m", "cwd": missing, "args": [], "cols": 80, "rows": 24})["err"],
                         "folder does not exist: " + missing)
        # Other windows may list consoles but not start or type into them.
        self.assertEqual(h.ok("sessions_running", window="screen2"), ["talk"])
        for cmd, args in (("session_spawn", {"id": "x", "cwd": self.work, "args": [], "cols": 1, "rows": 1}),
                          ("session_write", {"id": "talk", "data": "x"}), ("session_kill", {"id": "talk"})):
            self.assertEqual(h.call(cmd, args, window="screen2")["err"], "this is the main window's to do")
        self.assertIsNone(h.ok("session_kill", {"id": "talk"}))
        ev = h.next_event("pty-exit")
        self.assertEqual(ev["payload"]["id"], "talk")
        self.assertEqual(ev["to"], "*")
        self.sandbox.wait_logged("exit  talk code=1")

    def test_diagnostics_lists_and_quit_ends_the_consoles(self):
        h = self.harness("while :; do sleep 0.05; done\n")
        self.spawn(h, "q1")
        self.spawn(h, "q2")
        report = h.ok("diagnostics")
        line = [l for l in report.splitlines() if l.startswith("running consoles: ")]
        self.assertEqual(len(line), 1, report)
        self.assertEqual(sorted(json.loads(line[0][len("running consoles: "):])), ["q1", "q2"])
        h.call("quit_app")
        ended = {h.next_event("pty-exit")["payload"]["id"], h.next_event("pty-exit")["payload"]["id"]}
        self.assertEqual(ended, {"q1", "q2"})

    def test_nothing_a_console_started_outlives_stop_quit_or_a_killed_program(self):
        # Three descendants that ignore the hang-up and SIGTERM: in the program's group, in a
        # group of their own, and in a session of their own with an empty environment.
        body = ("(trap '' HUP TERM; while :; do sleep 0.1; done) & echo same-group=$!\n"
                "(set -m; (trap '' HUP TERM; while :; do sleep 0.1; done) & echo own-group=$!)\n"
                "setsid env -i /bin/sh -c 'trap \"\" HUP TERM; while :; do sleep 0.1; done' & echo own-session=$!\n"
                "echo end-of-list\nwhile :; do sleep 0.1; done\n")
        for how in ("stop", "quit", "kill -9"):
            with self.subTest(how=how):
                h = self.harness(body)
                d = Drain(h)
                self.spawn(h, "scatter")
                self.assertTrue(d.until("scatter", b"end-of-list"))
                pids = [int(n) for n in re.findall(rb"-(?:group|session)=(\d+)", d.out["scatter"])]
                self.assertEqual(len(pids), 3, d.out["scatter"])
                self.assertTrue(all(p in btharness.live_processes() for p in pids))
                if how == "stop":
                    self.assertIsNone(h.ok("session_kill", {"id": "scatter"}))
                elif how == "quit":
                    h.call("quit_app")
                else:
                    h.proc.kill()
                    h.proc.wait(30)
                deadline = time.monotonic() + 5
                while any(p in btharness.live_processes() for p in pids) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual([p for p in pids if p in btharness.live_processes()], [])

    def test_console_next_arguments(self):
        h = self.harness("echo hi\n")
        self.assertIn("err", h.call("console_next", {}))
        self.assertIn("err", h.call("console_next", {"waitMs": -1}))
        self.assertIn("err", h.call("console_next", {"after": "0", "waitMs": 0}))
        self.assertIn("err", h.call("console_next", {"after": 0, "waitMs": 0, "maxBytes": -1}))
        start = time.time()
        nxt, chunks = decode_frame(h.ok("console_next", {"after": 0, "waitMs": 300}))
        self.assertGreaterEqual(time.time() - start, 0.25)
        self.assertEqual((nxt, chunks), (0, []))


class TranscriptCommands(unittest.TestCase):
    """The commands on a session's transcript, through the command layer."""

    def test_remote_status_shell_log_and_delete(self):
        sandbox = btharness.Sandbox()
        self.addCleanup(sandbox.close)
        project = os.path.join(sandbox.home, ".claude", "projects", "-work-demo")
        tasks = os.path.join(sandbox.root, "tasks")
        os.makedirs(project)
        os.makedirs(tasks)
        with open(os.path.join(tasks, "bg1.output"), "w") as f:
            f.write("hello from the background\n")
        lines = [
            {"type": "system", "subtype": "bridge_status", "content": "/remote-control is active", "url": "https://r.example/x",
             "timestamp": "2026-05-06T07:08:09.010Z"},
            {"type": "assistant", "message": {"content": [{"type": "tool_use", "id": "tu1", "name": "Bash",
                                                           "input": {"command": "npm run dev", "run_in_background": True}}]}},
            {"type": "user", "toolUseResult": {"backgroundTaskId": "bg1"}, "message": {"content": [
                {"type": "tool_result", "tool_use_id": "tu1",
                 "content": "Output is being written to: " + os.path.join(tasks, "bg1.output")}]}},
        ]
        with open(os.path.join(project, "sess-42.jsonl"), "w") as f:
            f.write("".join(json.dumps(l) + "\n" for l in lines))
        with btharness.Harness(sandbox) as h:
            self.assertEqual(h.ok("session_remote", {"session": "sess-42"}),
                             {"active": True, "url": "https://r.example/x", "at_ms": 1778051289010})
            self.assertIsNone(h.ok("session_remote", {"session": "nobody"}))
            log = h.ok("shell_log", {"session": "sess-42", "task": "bg1", "from": None})
            self.assertEqual(base64.b64decode(log["data"]), b"hello from the background\n")
            self.assertEqual((log["from"], log["cut"], log["missing"]), (0, False, False))
            self.assertEqual(h.call("shell_log", {"session": "sess-42", "task": "bg-1", "from": None})["err"],
                             "not a background shell")
            self.assertEqual(h.call("shell_stop", {"session": "sess-42", "tasks": ["bg1"]})["err"],
                             "this session's console is not open in Brambletide, so its commands cannot be stopped from here")
            self.assertEqual(h.ok("session_delete", {"session": "sess-42"}), 1)
            self.assertFalse(os.path.exists(os.path.join(project, "sess-42.jsonl")))
            self.assertTrue(os.path.exists(os.path.join(sandbox.home, ".local", "share", "Trash", "files", "sess-42.jsonl")))
            sandbox.wait_logged("session sess-42 deleted: 1 item(s) to the trash")


def child_pids(parent):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == parent:
            kids.append(int(entry))
    return kids


@unittest.skipUnless(claude_program(), "Claude Code is not installed under tests/claude (run npm ci there)")
class RealClaudeConsole(unittest.TestCase):
    def test_prompt_reply_and_hooks(self):
        sandbox = btharness.Sandbox()
        self.addCleanup(sandbox.close)
        work = os.path.join(sandbox.root, "project")
        os.makedirs(work)
        server = ModelServer()
        self.addCleanup(server.close)
        server.script(text("PINEAPPLE_LIGHTHOUSE_42"))
        prepare_claude_home(sandbox.home, [work])
        env = claude_env(server, sandbox.home, base=sandbox.env())
        env["PATH"] = os.path.dirname(claude_program()) + ":" + env["PATH"]
        h = btharness.Harness(sandbox, env=env)
        self.addCleanup(h.close)
        d = Drain(h)
        sid = str(uuid.uuid4())
        self.assertIsNone(h.ok("session_spawn", {"id": sid, "cwd": work, "args": ["--session-id", sid],
                                                 "cols": 120, "rows": 40}))
        # The welcome screen, then the prompt.
        self.assertTrue(d.until(sid, b"Claude Code", timeout=60), d.out.get(sid, b"")[-2000:])
        type_prompt(h, sid, "say the magic words")
        self.assertTrue(d.until(sid, b"PINEAPPLE_LIGHTHOUSE_42", timeout=90), d.out.get(sid, b"")[-3000:])
        for name in ("UserPromptSubmit", "Stop"):
            ev = h.next_event("hook-event", timeout=60,
                              where=lambda m, n=name: m["payload"].get("hook_event_name") == n)
            self.assertEqual(ev["payload"]["bt_tab"], sid)
            self.assertEqual(ev["payload"]["session_id"], sid)
        self.assertIsNone(h.ok("session_kill", {"id": sid}))
        ev = h.next_event("pty-exit", timeout=30, where=lambda m: m["payload"]["id"] == sid)
        last = d.pos
        self.assertGreaterEqual(ev["payload"]["seq"], last)
        sandbox.wait_logged("spawn %s cwd=%s" % (sid[:8], work))


if __name__ == "__main__":
    unittest.main()
