"""The phone gateway over real loopback HTTP and WebSocket (the client is tests/e2e/wsclient.py):
the socket's refusals, hello and lists, a console's live output with its replay, typing at the
reply level and refusals at the view level, the level notice, and, with the real Claude Code
(pinned under tests/claude) against the scripted model server, a permission request held by
the answer server and allowed from the phone socket, and the chat view of that session."""

import json
import os
import socket
import stat
import sys
import time
import unittest
import urllib.error
import urllib.request
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stubs", "model-server"))

import btharness  # noqa: E402
from btharness import free_port  # noqa: E402
import wsclient  # noqa: E402
from test_consoles import Drain, type_prompt  # noqa: E402
from model_server import ModelServer, claude_env, claude_program, prepare_claude_home, text, tool_use  # noqa: E402

NAME = "desk.example"
PROGRAM = os.path.join(btharness.BUILD, "brambletide")



def request(url, method="GET", headers=None, body=None):
    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, {k.lower(): v for k, v in r.headers.items()}, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, {k.lower(): v for k, v in e.headers.items()}, e.read().decode()


class Phone:
    """One phone socket: requests with ids, replies matched to them, events and output kept."""

    def __init__(self, port, cookie, origin="https://" + NAME, host=NAME):
        self.ws = wsclient.WebSocket(port, headers={"Host": host, "Origin": origin, "Cookie": cookie})
        self.next_id = 0
        self.events = []
        self.replies = {}
        self.output = b""
        self.frames = []

    def _pump(self):
        kind, data = self.ws.recv()
        if kind == "text":
            msg = json.loads(data)
            self.frames.append(msg)
            if "ev" in msg:
                self.events.append(msg)
            else:
                self.replies.setdefault(json.dumps(msg.get("id")), []).append(msg)
        elif kind == "binary":
            self.frames.append(data)
            self.output += data
        elif kind == "ping":
            self.ws.send_pong(data)
        return kind

    def send(self, cmd, args=None, raw=None):
        self.next_id += 1
        self.ws.send_text(raw if raw is not None else json.dumps({"id": self.next_id, "cmd": cmd, "args": args or {}}))
        return self.next_id

    def reply(self, rid, timeout=30):
        key = json.dumps(rid)
        deadline = time.time() + timeout
        while not self.replies.get(key):
            if time.time() > deadline:
                raise AssertionError("no reply to %s" % key)
            self._pump()
        return self.replies[key].pop(0)

    def call(self, cmd, args=None, timeout=30):
        return self.reply(self.send(cmd, args), timeout)

    def event(self, check, timeout=30):
        deadline = time.time() + timeout
        seen = 0
        while True:
            for ev in self.events[seen:]:
                if check(ev):
                    self.events.remove(ev)
                    return ev
            seen = len(self.events)
            if time.time() > deadline:
                raise AssertionError("no such event among %s" % self.events[-10:])
            self._pump()

    def frames_at_least(self, n):
        while len(self.frames) < n:
            self._pump()
        return self.frames

    def until_output(self, needle, timeout=30):
        deadline = time.time() + timeout
        while needle not in self.output:
            if time.time() > deadline:
                raise AssertionError("%r not in %r" % (needle, self.output[-500:]))
            self._pump()

    def ended(self, timeout=30):
        """Reads until the connection ends; answers the frames seen meanwhile."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                self._pump()
            except EOFError:
                return True
        return False

    def close(self):
        self.ws.close()


class GatewayBase(unittest.TestCase):
    claude_body = None  # a shell body for a `claude` stand-in, or None for the real one

    def setUp(self):
        self.sandbox = btharness.Sandbox()
        self.addCleanup(self.sandbox.close)
        self.work = os.path.realpath(os.path.join(self.sandbox.root, "work"))
        os.makedirs(self.work)
        self.port = free_port()
        os.makedirs(self.sandbox.data)
        with open(os.path.join(self.sandbox.data, "phones.json"), "w") as f:
            json.dump({"told_done": True, "enabled": True, "port": self.port, "address": "https://" + NAME}, f)

    def start(self, env):
        env.setdefault("COMPUTERNAME", "Test desk")
        self.h = btharness.Harness(self.sandbox, env=env)
        self.addCleanup(self.h.close)
        self.assertTrue(self.h.ok("phone_state")["running"])

    def pair(self, name="Pixel", level="reply"):
        code = self.h.ok("phone_pair_start")["code"]
        status, headers, body = request(self.base() + "/api/pair", "POST", {
            "Host": NAME, "Origin": "https://" + NAME, "Content-Type": "application/json"},
            json.dumps({"code": code, "name": name}).encode())
        self.assertEqual(status, 200, body)
        cookie = headers["set-cookie"].split(";")[0]
        phone_id = cookie.split("=", 1)[1].split(".")[0]
        if level != "reply":
            self.h.ok("phone_level", {"id": phone_id, "level": level})
        return cookie, phone_id

    def base(self):
        return "http://127.0.0.1:%d" % self.port

    def phone(self, cookie):
        p = Phone(self.port, cookie)
        self.addCleanup(p.close)
        return p


class StandInGateway(GatewayBase):
    def setUp(self):
        super().setUp()
        self.bin = os.path.join(self.sandbox.root, "bin")
        os.makedirs(self.bin)
        path = os.path.join(self.bin, "claude")
        with open(path, "w") as f:
            # Echoes what is typed, and tells the terminal's size when asked.
            f.write("#!/bin/sh\necho READY-$BRAMBLETIDE_TAB\nstty -echo\nexec cat\n")
        os.chmod(path, stat.S_IRWXU)
        self.start(self.sandbox.env(PATH=self.bin + ":" + os.environ["PATH"]))

    def spawn(self, sid):
        self.assertIsNone(self.h.ok("session_spawn", {"id": sid, "cwd": self.work, "args": [], "cols": 80, "rows": 24}))

    def test_refusals_before_the_socket(self):
        cookie, _ = self.pair()
        cases = [
            ("a name that is not this computer's", {"Host": "evil.example", "Origin": "https://" + NAME, "Cookie": cookie}, 421),
            ("a foreign Origin", {"Host": NAME, "Origin": "https://evil.example", "Cookie": cookie}, 403),
            ("no Origin", {"Host": NAME, "Cookie": cookie}, 403),
            ("no cookie", {"Host": NAME, "Origin": "https://" + NAME}, 403),
            ("a wrong key", {"Host": NAME, "Origin": "https://" + NAME, "Cookie": cookie[:-3] + "abc"}, 403),
        ]
        for name, headers, status in cases:
            with self.subTest(name):
                with self.assertRaises(wsclient.Refused) as refused:
                    wsclient.WebSocket(self.port, headers=headers)
                self.assertEqual(refused.exception.status, status)
                if name in ("no cookie", "a wrong key"):
                    self.assertEqual(json.loads(refused.exception.body), {"error": "This phone is not connected to this computer."})
        self.sandbox.wait_logged("phone: refused a socket that did not come from the phone app's page")
        status, _, _ = request(self.base() + "/api/pair", headers={"Host": NAME})
        self.assertEqual(status, 405)
        status, headers, body = request(self.base() + "/", headers={"Host": NAME})
        if status == 200:  # the phone page is built into this program
            self.assertEqual(headers["cache-control"], "no-cache")
            self.assertIn("frame-ancestors 'none'", headers["content-security-policy"])
        for path in ("/index.html", "/a..b", "/%2e%2e/x"):
            self.assertEqual(request(self.base() + path, headers={"Host": NAME})[0], 404, path)
        status, headers, body = request(self.base() + "/api/leave", "POST", {"Host": NAME, "Origin": "https://" + NAME})
        self.assertEqual((status, json.loads(body)), (200, {"ok": True}))
        self.assertTrue(headers["set-cookie"].startswith("btp=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0"))

    def test_stalled_requests_do_not_shut_a_phone_out(self):
        # Anyone who reaches the port may start a pairing with the right names and then stall
        # its body: two hundred of them, then a paired phone connects and is served at once.
        cookie, _ = self.pair()
        head = ("POST /api/pair HTTP/1.1\r\nHost: %s\r\nOrigin: https://%s\r\nContent-Type: application/json\r\n"
                "Content-Length: 60000\r\n\r\n{" % (NAME, NAME)).encode()
        stalled = []
        for _ in range(200):
            s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
            self.addCleanup(s.close)
            s.sendall(head)
            stalled.append(s)
        started = time.monotonic()
        ws = wsclient.WebSocket(self.port, headers={"Host": NAME, "Origin": "https://" + NAME, "Cookie": cookie}, timeout=5)
        self.addCleanup(ws.close)
        kind, data = ws.recv()
        self.assertEqual((kind, json.loads(data)["ev"]), ("text", "hello"))
        self.assertLess(time.monotonic() - started, 1.0, "the phone waited for the stalled requests")
        status, _, body = request(self.base() + "/api/hello", headers={"Host": NAME, "Cookie": cookie})
        self.assertEqual((status, json.loads(body)["paired"]), (200, True))
        # A phone that goes away has "left", and the log says how its connection ended.
        ws.close()
        self.sandbox.wait_logged('phone: "Pixel": the connection ended: ')
        self.sandbox.wait_logged('phone: "Pixel" disconnected (left)')

    def fill_console(self, sid, reader):
        """About 700 KB of output in a console, until the gateway keeps its most."""
        self.spawn(sid)
        line = "x" * 999 + "\n"
        for _ in range(10):
            self.assertIsNone(self.h.ok("session_write", {"id": sid, "data": line * 70}))
        deadline = time.time() + 60
        while True:
            opened = reader.call("open", {"session": sid})
            reader.event(lambda e: e["ev"] == "replayed")
            if opened["ok"] and opened["result"]["bytes"] >= 500000:
                return
            self.assertLess(time.time(), deadline, "the console's output did not reach the gateway")

    def test_phones_that_do_not_read_cost_little(self):
        reader_cookie, _ = self.pair("Reader", "view")
        reader = self.phone(reader_cookie)
        self.fill_console("big", reader)
        headers = lambda cookie: {"Host": NAME, "Origin": "https://" + NAME, "Cookie": cookie}

        # A phone that reads nothing while it asks for the replay forty times at once, then reads
        # slowly: with a 4 KB receive buffer, less than one loopback segment, the system hands it
        # about 8 KB per window probe (every 200 ms), some 40 KB a second, so the first replay
        # takes it seconds. Every open meanwhile waits for that answer and is refused: a replay counts as
        # sent once the phone is taking it, not once the system's send buffer (megabytes) holds
        # it. The replay is long in going but steadily read, so the socket stays.
        slow_cookie, _ = self.pair("Slow", "view")
        slow = wsclient.WebSocket(self.port, headers=headers(slow_cookie), rcvbuf=4096)
        self.addCleanup(slow.close)
        slow.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i in range(40):
            slow.send_text(json.dumps({"id": i, "cmd": "open", "args": {"session": "big"}}))
        replies = {}
        replays = 0
        while len(replies) < 40:
            try:
                kind, data = slow.recv()
            except EOFError:
                print("the slow phone's socket ended after %d answers; the program's log ends:\n%s"
                      % (len(replies), self.sandbox.log_text()[-6000:]), file=sys.stderr)
                raise
            # Each replay is followed by its "replayed"; other binary frames are the console's
            # live output, which may still be coming in from the filling.
            if kind == "text" and json.loads(data).get("ev") == "replayed":
                replays += 1
            if kind == "text" and "ev" not in json.loads(data):
                replies[json.loads(data)["id"]] = json.loads(data)
        still = "The computer is still sending what this phone asked before. Try again in a moment."
        self.assertTrue(replies[0]["ok"])
        self.assertTrue(all(r["ok"] or r["error"] == still for r in replies.values()))
        self.assertEqual(sorted(i for i, r in replies.items() if r["ok"]), [0], "an open was answered before the earlier replay had gone")
        self.assertEqual(replays, 1)

        # A hundred sockets of one phone that never read, each asking for the replay again and
        # again: the oldest beyond four are ended, and the program stays small.
        def rss(field):
            with open("/proc/%d/status" % self.h.proc.pid) as f:
                for row in f:
                    if row.startswith(field + ":"):
                        return int(row.split()[1]) * 1024
        before = rss("VmRSS")
        greedy_cookie, _ = self.pair("Greedy", "view")
        request = json.dumps({"cmd": "open", "args": {"session": "big"}})
        for _ in range(100):
            ws = wsclient.WebSocket(self.port, headers=headers(greedy_cookie), rcvbuf=4096)
            self.addCleanup(ws.close)
            try:
                for _ in range(75):
                    ws.send_text(request)
            except OSError:
                pass  # ended already: a newer socket of the phone took its place
        # The newest four stay. A socket the connection itself ends first (the phone's side
        # resetting it, at times before its hello) is told as left or not at all; either way
        # it is gone.
        replaced = 'phone: "Greedy" disconnected (replaced: the phone opened more than 4 sockets)'
        deadline = time.time() + 60
        while True:
            log = self.sandbox.log_text()
            if log.count('phone: "Greedy" connected') - log.count('phone: "Greedy" disconnected') <= 4:
                break
            self.assertLess(time.time(), deadline, "the oldest sockets were not ended")
            time.sleep(0.1)
        self.assertGreater(log.count(replaced), 90)
        # Asked on a new socket: the reader's first one answered no ping while the slow phone
        # was served, and may have been ended as silent meanwhile, as it should be.
        self.assertTrue(self.phone(reader_cookie).call("sessions")["ok"], "the gateway still answers")
        self.assertLess(rss("VmHWM") - before, 64 * 1024 * 1024)

    def test_live_console_typing_and_levels(self):
        h = self.h
        h.ok("phone_past", {"list": [{"id": "old"}]})
        cookie, phone_id = self.pair()
        p = self.phone(cookie)
        hello = p.event(lambda e: e["ev"] == "hello")
        self.assertEqual(hello, {"ev": "hello", "pc": "Test desk", "version": "0.24.0",
                                 "phone": {"name": "Pixel", "level": "reply",
                                           "notify": {"needs": True, "done": True, "text": False}, "notified": False}})
        p.frames_at_least(3)
        self.assertEqual(p.frames[1], {"ev": "sessions", "list": []}, "the sessions list comes right after hello")
        self.assertEqual(p.frames[2], {"ev": "past", "list": [{"id": "old"}]})
        self.assertTrue(h.ok("phone_state")["phones"][0]["connected"])

        drain = Drain(h)
        self.spawn("s1")
        self.assertEqual(p.event(lambda e: e["ev"] == "size"), {"ev": "size", "id": "s1", "cols": 80, "rows": 24})
        # Open once the console has written its first words, so the replay holds them.
        self.assertTrue(drain.until("s1", b"READY-s1"))
        opened = p.call("open", {"session": "s1"})
        self.assertEqual(list(opened["result"]), ["cols", "rows", "cut", "bytes"])
        self.assertEqual(opened["result"]["cut"], False)
        replay_at = len(p.frames)
        p.event(lambda e: e["ev"] == "replayed")
        self.assertIsInstance(p.frames[replay_at], bytes, "the replay frame comes right after the reply")
        self.assertEqual(len(p.frames[replay_at]), opened["result"]["bytes"])
        self.assertIn(b"READY-s1", p.frames[replay_at])

        self.assertEqual(p.call("say", {"session": "s1", "text": "hello phone"}), {"id": p.next_id, "ok": True, "result": {}})
        p.until_output(b"hello phone")
        self.assertEqual(p.output.count(b"READY-s1"), 1, "output before the replay is not sent again")
        self.assertEqual(p.call("say", {"session": "s1", "text": "  !ls"})["error"],
                         "A message that starts with ! is run as a command by the console's shell. That takes the Full level.")
        self.assertTrue(p.call("key", {"session": "s1", "key": "enter"})["ok"])
        self.assertEqual(p.call("key", {"session": "s1", "key": "Enter"})["error"], "That key cannot be sent from a phone.")
        self.assertEqual(p.call("say", {"session": "gone", "text": "x"})["error"], "This session is not running on the computer.")
        self.assertEqual(p.call("fit", {"session": "s1"})["error"],
                         "This phone is not allowed to do that. The level is chosen on the computer, in the Phone panel.")
        self.assertEqual(p.call("open", {"session": "a.b"})["error"], "That is not a name the computer knows.")

        # Malformed requests are still answered.
        p.ws.send_text("hello")
        self.assertEqual(p.reply(None), {"id": None, "ok": False, "error": "That cannot be done from a phone."})
        p.ws.send_text(json.dumps({"cmd": "sessions"}))
        self.assertEqual(p.reply(None), {"id": None, "ok": True, "result": []})

        h.ok("phone_sessions", {"list": [{"id": "s1"}], "roots": [self.work]})
        self.assertEqual(p.event(lambda e: e["ev"] == "sessions" and e["list"]), {"ev": "sessions", "list": [{"id": "s1"}]})

        # A phone at the view level may watch but not type.
        viewer_cookie, _ = self.pair("Viewer", "view")
        v = self.phone(viewer_cookie)
        self.assertEqual(v.event(lambda e: e["ev"] == "hello")["phone"]["level"], "view")
        self.assertTrue(v.call("open", {"session": "s1"})["ok"])
        self.assertEqual(v.call("say", {"session": "s1", "text": "no"})["error"],
                         "This phone is not allowed to do that. The level is chosen on the computer, in the Phone panel.")
        self.assertTrue(p.call("say", {"session": "s1", "text": "both see this"})["ok"])
        v.until_output(b"both see this")

        # The level it has already changes nothing: its socket stays, so what the console writes
        # after it still reaches the phone (an ended socket is told bye before that output).
        h.ok("phone_level", {"id": phone_id, "level": "reply"})
        self.assertIsNone(h.ok("session_write", {"id": "s1", "data": "same level kept\n"}))
        p.until_output(b"same level kept")
        self.assertNotIn("bye", [e["ev"] for e in p.events])

        # A new level ends only that phone's sockets, with the reason.
        h.ok("phone_level", {"id": phone_id, "level": "full"})
        self.assertEqual(p.event(lambda e: e["ev"] == "bye"), {"ev": "bye", "why": "level"})
        self.assertTrue(p.ended())
        self.assertTrue(v.call("look", {"session": "s1"})["ok"])
        again = self.phone(cookie)
        self.assertEqual(again.event(lambda e: e["ev"] == "hello")["phone"]["level"], "full")
        self.sandbox.wait_logged('phone: "Pixel" disconnected (level)')

        h.ok("session_kill", {"id": "s1"})
        self.assertEqual(v.event(lambda e: e["ev"] == "exit"), {"ev": "exit", "id": "s1"})
        h.ok("phone_enable", {"on": False})
        self.assertEqual(v.event(lambda e: e["ev"] == "bye"), {"ev": "bye", "why": "off"})
        self.assertTrue(v.ended())


@unittest.skipUnless(claude_program(), "Claude Code is not installed under tests/claude (run npm ci there)")
class RealClaudeAsks(GatewayBase):
    """A real Claude Code console asks before running a command: held for a phone that may
    reply, and allowed from its socket; without such a phone it is left to the console."""

    def run_session(self, global_hooks, phone_level):
        model = ModelServer()
        self.addCleanup(model.close)
        model.script(tool_use("Bash", {"command": "touch proof.txt", "description": "make the proof"}),
                     text("ALL_DONE_MARKER"))
        prepare_claude_home(self.sandbox.home, [self.work])
        env = claude_env(model, self.sandbox.home, base=self.sandbox.env(APPIMAGE=PROGRAM))
        env["PATH"] = os.path.dirname(claude_program()) + ":" + env["PATH"]
        self.start(env)
        if global_hooks:
            self.assertTrue(self.h.ok("global_hooks_set", {"enable": True}))
        p = None
        if phone_level:
            cookie, _ = self.pair("Pixel", phone_level)
            p = self.phone(cookie)
            p.event(lambda e: e["ev"] == "hello")
        sid = str(uuid.uuid4())
        self.assertIsNone(self.h.ok("session_spawn", {"id": sid, "cwd": self.work, "args": ["--session-id", sid, "--permission-mode", "default"],
                                                      "cols": 120, "rows": 40}))
        return sid, p

    def type_prompt(self, sid):
        self.h.next_event("hook-event", timeout=90, where=lambda m: m["payload"].get("hook_event_name") == "SessionStart")
        type_prompt(self.h, sid, "make the proof file")

    def held_and_allowed(self, global_hooks):
        sid, p = self.run_session(global_hooks, "reply")
        self.type_prompt(sid)
        asks = p.event(lambda e: e["ev"] == "asks" and e["list"], timeout=120)["list"]
        (ask,) = asks
        self.assertEqual((ask["session"], ask["tool"], ask["kind"], ask["title"], ask["detail"]),
                         (sid, "Bash", "permission", "Claude wants to run", "touch proof.txt"))
        time.sleep(1)
        self.assertFalse(os.path.exists(os.path.join(self.work, "proof.txt")), "the tool waits for the answer")
        self.assertEqual(p.call("answer", {"id": ask["id"], "how": "allow"}), {"id": p.next_id, "ok": True, "result": {}})
        p.event(lambda e: e["ev"] == "asks" and e["list"] == [])
        self.h.next_event("hook-event", timeout=120,
                          where=lambda m: m["payload"].get("hook_event_name") == "Stop" and m["payload"].get("bt_tab") == sid)
        self.assertTrue(os.path.exists(os.path.join(self.work, "proof.txt")))
        self.assertEqual(p.call("answer", {"id": ask["id"], "how": "allow"})["error"],
                         "This was answered already, on the computer or by another phone.")
        self.sandbox.wait_logged('phone: "Pixel" answered what %s asked (allow)' % sid[:8])

        # The transcript's last line may land a moment after the Stop event: read until it is there.
        deadline = time.time() + 30
        while True:
            chat = p.call("chat", {"session": sid})["result"]
            lines = [part.get("line") or part.get("html") for m in chat["msgs"] for part in m["parts"]]
            if any("ALL_DONE_MARKER" in (x or "") for x in lines) or time.time() > deadline:
                break
            time.sleep(0.2)
        self.assertFalse(chat["more"])
        whos = [m["who"] for m in chat["msgs"]]
        self.assertEqual(whos[:2], ["you", "claude"], chat)
        self.assertEqual(chat["msgs"][0]["text"], "make the proof file")
        self.assertIn("Ran touch proof.txt", lines)
        self.assertTrue(any("ALL_DONE_MARKER" in (x or "") for x in lines), lines)
        self.h.ok("session_kill", {"id": sid})

    def test_held_and_allowed_from_the_phone(self):
        self.held_and_allowed(global_hooks=False)

    def test_held_and_allowed_with_the_global_hooks_installed(self):
        self.held_and_allowed(global_hooks=True)

    def test_not_held_without_a_phone_that_may_reply(self):
        sid, p = self.run_session(False, "view")
        self.type_prompt(sid)
        # The console's own question appears; the phone is never asked.
        ev = self.h.next_event("hook-event", timeout=120,
                               where=lambda m: m["payload"].get("hook_event_name") == "PermissionRequest")
        self.assertEqual(ev["payload"]["tool_name"], "Bash")
        # Claude Code shows its own question, which it does only once the hooks gave no answer.
        self.h.next_event("hook-event", timeout=120,
                          where=lambda m: m["payload"].get("notification_type") == "permission_prompt")
        p.call("sessions")
        self.assertFalse([e for e in p.events if e["ev"] == "asks"])
        self.h.ok("session_kill", {"id": sid})


if __name__ == "__main__":
    unittest.main()
