"""Peers that misbehave all at once against the two listeners anyone on this computer can reach,
the phone gateway and the hook intake, through bt-harness over real loopback: a hundred refused
connections a second that never read their answer, forty readers that pipeline requests for
the phone page's biggest file with a tiny receive buffer and never read, and three hundred
heads that come one byte a second. Meanwhile a paired phone's hello and socket and real
`--hook` events are each answered within a second at the 99th percentile, and no event is
lost; the refusals leave a line a minute in the log, not one each."""

import json
import multiprocessing
import os
import re
import selectors
import socket
import sys
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stubs", "model-server"))

import wsclient  # noqa: E402
from test_hooks import run_hook  # noqa: E402
from test_phone_gateway import NAME, GatewayBase, request  # noqa: E402

DRIPS = 300
READERS = 40
REFUSED_PER_SECOND = 100


def connect(port, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(2)
    try:
        s.connect(("127.0.0.1", port))
        s.setblocking(False)
        return s
    except OSError:
        s.close()
        return None


def attack(port, refused_heads, reader_request, stop_at):
    """Runs in a process of its own until stop_at (a time.time()): the three kinds at once."""
    sel = selectors.DefaultSelector()
    drips = {}
    readers = []
    refused = []
    started = time.time()

    def open_drip():
        s = connect(port)
        if s is None:
            return
        try:
            s.send(b"GET /api/hello HTTP/1.1\r\nHost: " + NAME.encode() + b"\r\nX-Drip: ")
        except OSError:
            s.close()
            return
        drips[s] = time.time() + 1
        sel.register(s, selectors.EVENT_READ)

    def open_reader():
        s = connect(port, rcvbuf=1024)
        if s is None:
            return None
        try:
            s.send(reader_request * 50)
        except OSError:
            s.close()
            return None
        return s

    for _ in range(DRIPS):
        open_drip()
    readers = [open_reader() for _ in range(READERS)]
    sent_refused = 0
    next_nudge = time.time() + 1
    while time.time() < stop_at:
        now = time.time()
        # Refused connections at their pace; each sends its head and never reads.
        while sent_refused < (now - started) * REFUSED_PER_SECOND:
            s = connect(port)
            sent_refused += 1
            if s is None:
                continue
            try:
                s.send(refused_heads[sent_refused % len(refused_heads)])
            except OSError:
                pass
            refused.append((now + 3, s))
        while refused and refused[0][0] < now:
            refused.pop(0)[1].close()
        # A byte of each dripping head a second; a head the server ended starts again.
        for s, due in list(drips.items()):
            if due <= now:
                try:
                    s.send(b"a")
                    drips[s] = now + 1
                except OSError:
                    sel.unregister(s)
                    del drips[s]
                    s.close()
        for key, _ in sel.select(timeout=0.01):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                drips.pop(s, None)
                s.close()
        while len(drips) < DRIPS and time.time() < stop_at:
            before = len(drips)
            open_drip()
            if len(drips) == before:
                break
        # The readers ask for more every second, never reading; one the server ended starts again.
        if now >= next_nudge:
            next_nudge = now + 1
            for i, s in enumerate(readers):
                try:
                    if s is None:
                        raise OSError()
                    s.send(reader_request)
                except OSError:
                    if s is not None:
                        s.close()
                    readers[i] = open_reader()
    for s in list(drips) + [s for s in readers if s] + [s for _, s in refused]:
        s.close()


class Flood:
    def __init__(self, port, refused_heads, reader_request, seconds):
        self.stop_at = time.time() + seconds
        ctx = multiprocessing.get_context("fork")
        self.proc = ctx.Process(target=attack, args=(port, refused_heads, reader_request, self.stop_at), daemon=True)
        self.proc.start()

    def running(self):
        return time.time() < self.stop_at - 1

    def close(self):
        self.proc.join(30)
        if self.proc.is_alive():
            self.proc.kill()


def p99(times):
    ordered = sorted(times)
    return ordered[int(0.99 * (len(ordered) - 1))]


class FloodedListeners(GatewayBase):
    def setUp(self):
        super().setUp()
        self.start(self.sandbox.env())
        with open(os.path.join(self.sandbox.data, "endpoint.json")) as f:
            self.hook_port = json.load(f)["port"]
        self.sent_hooks = []

    def big_script(self):
        """The phone page's biggest script, or the page itself when no page is built in."""
        status, _, body = request(self.base() + "/", headers={"Host": NAME})
        paths = re.findall(r'(?:src|href)="\.?/?(assets/[^"]+\.js)"', body) if status == 200 else []
        best, size = "/", 0
        for path in paths:
            s, _, b = request(self.base() + "/" + path, headers={"Host": NAME})
            if s == 200 and len(b) > size:
                best, size = "/" + path, len(b)
        return best

    def hook(self):
        sid = "flood-" + uuid.uuid4().hex[:8]
        self.sent_hooks.append(sid)
        r, took = run_hook(self.sandbox.env(), json.dumps({"hook_event_name": "Notification", "session_id": sid}).encode())
        self.assertEqual(r.returncode, 0)
        return took

    def assert_no_hook_lost(self):
        def arrived():
            return {m["payload"].get("session_id") for m in self.h.all_events
                    if m["event"] == "hook-event" and isinstance(m["payload"], dict)}
        deadline = time.time() + 30
        while set(self.sent_hooks) - arrived() and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(set(self.sent_hooks) - arrived(), set(), "hook events lost")

    def test_a_paired_phone_and_the_hooks_are_served_through_the_flood(self):
        cookie, _ = self.pair()
        script = self.big_script()
        reader_request = ("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (script, NAME)).encode()
        refused_heads = [
            ("GET /api/hello HTTP/1.1\r\nHost: evil.example\r\n\r\n").encode(),
            ("GET /ws HTTP/1.1\r\nHost: %s\r\nOrigin: https://evil.example\r\nUpgrade: websocket\r\n"
             "Connection: Upgrade\r\nSec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\nSec-WebSocket-Version: 13\r\n\r\n"
             % NAME).encode(),
        ]
        flood = Flood(self.port, refused_heads, reader_request, 40)
        self.addCleanup(flood.close)
        time.sleep(3)  # the flood at full strength before the first check
        hellos, sockets, hooks = [], [], []
        while flood.running() and len(hooks) < 60:
            started = time.monotonic()
            status, _, body = request(self.base() + "/api/hello", headers={"Host": NAME, "Cookie": cookie})
            hellos.append(time.monotonic() - started)
            self.assertEqual((status, json.loads(body)["paired"]), (200, True))

            started = time.monotonic()
            try:
                ws = wsclient.WebSocket(self.port, headers={"Host": NAME, "Origin": "https://" + NAME, "Cookie": cookie}, timeout=10)
            except wsclient.Refused as refused:
                self.fail("the paired phone's socket was refused (%s) after %d checks; the log's end:\n%s"
                          % (refused, len(hooks), self.sandbox.log_text()[-3000:]))
            kind, data = ws.recv()
            sockets.append(time.monotonic() - started)
            ws.close()
            self.assertEqual((kind, json.loads(data)["ev"]), ("text", "hello"))

            hooks.append(self.hook())
        self.assertGreaterEqual(len(hooks), 20, "too few checks while the flood ran")
        for name, times in (("hello", hellos), ("socket", sockets), ("--hook", hooks)):
            with self.subTest(name):
                self.assertLess(p99(times), 1.0, "%s: slowest %s" % (name, sorted(times)[-3:]))
        self.assert_no_hook_lost()
        flood.close()
        log = self.sandbox.log_text()
        for line in ("phone: refused a request made for a name that is not this computer's",
                     "phone: refused a socket that did not come from the phone app's page"):
            with self.subTest(line):
                self.assertIn(line, log)
                self.assertLessEqual(log.count(line), 2)

    def test_the_hook_intake_loses_no_event_through_the_flood(self):
        refused_heads = [b"POST /hook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n",
                         b"GET /hook HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Brambletide-Token: wrong\r\n\r\n"]
        reader_request = b"GET /hook HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        flood = Flood(self.hook_port, refused_heads, reader_request, 30)
        self.addCleanup(flood.close)
        time.sleep(3)
        hooks = []
        while flood.running() and len(hooks) < 80:
            hooks.append(self.hook())
        self.assertGreaterEqual(len(hooks), 20, "too few events while the flood ran")
        self.assertLess(p99(hooks), 1.0, "slowest %s" % sorted(hooks)[-3:])
        self.assert_no_hook_lost()


if __name__ == "__main__":
    unittest.main()
