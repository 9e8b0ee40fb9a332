#!/usr/bin/env python3
"""The phone gateway under load: 48 phone sockets (12 paired phones, 4 each: the most it lets
in) on loopback open one console that floods numbered lines for a fixed time. 46 sockets read
as fast as they can and must get every byte in order (the replay, then the live output); one
reads slowly and must be told `behind`, then
open again and get a replay; one stops reading and must be ended by the computer. The
gateway's memory (the resident size of the running program) must stay under a fixed bound.
Prints the delivered MB/s per socket; exits 1 when a rule is broken. Bounded: it ends by
itself."""

import json
import os
import stat
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
if len(sys.argv) > 1:
    os.environ["BT_BUILD"] = os.path.abspath(sys.argv[1])

from btharness import Harness, Sandbox, free_port  # noqa: E402
import wsclient  # noqa: E402

# The most the gateway lets in: 12 paired phones of at most 4 sockets each.
PHONES = 12
PER_PHONE = 4
SOCKETS = PHONES * PER_PHONE
FLOOD_SECONDS = float(os.environ.get("FLOOD_SECONDS", "30"))
MEMORY_BOUND_MB = 400
NAME = "desk.example"
RATE_KB = int(os.environ.get("RATE_KB", "800"))
# The slow socket's pace while the console floods: far under the flood's, so that what it has
# not read passes the gateway's window within the flood.
SLOW_BYTES_PER_SECOND = 32768
PRODUCER = """import os, sys, time
sys.stdin.readline()
n = 0
per_tick = %d
end = time.time() + %s
while time.time() < end:
    os.write(1, "".join("%%d\\n" %% (n + i) for i in range(per_tick)).encode())
    n += per_tick
    time.sleep(0.001)
time.sleep(300)
""" % (RATE_KB // 8, FLOOD_SECONDS)


EXPECTED = b"".join(b"%d\r\n" % i for i in range(int(RATE_KB * 1024 * (FLOOD_SECONDS + 2) / 7)))


FLOOD_END = [float("inf")]



def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0


def connect(port, cookie, rcvbuf=None):
    ws = wsclient.WebSocket(port, headers={"Host": NAME, "Origin": "https://" + NAME, "Cookie": cookie}, timeout=60,
                            rcvbuf=rcvbuf)
    return ws


def open_session(ws, sid, rid):
    ws.send_text(json.dumps({"id": rid, "cmd": "open", "args": {"session": sid}}))


class Order:
    """Compares what arrives with the stream the console writes: "0", "1", "2", ... one per line
    (the terminal makes each line end in CR LF)."""

    def __init__(self):
        self.at = 0
        self.ok = True

    def feed(self, data):
        if self.ok and EXPECTED[self.at:self.at + len(data)] != data:
            self.ok = False
        self.at += len(data)


class Reader(threading.Thread):
    def __init__(self, port, cookie, sid, mode):
        super().__init__(daemon=True)
        self.mode = mode  # "fast", "slow" or "stopped"
        self.ws = connect(port, cookie, rcvbuf=(8192 if mode != "fast" else None))
        self.sid = sid
        self.order = Order()
        self.bytes = 0
        self.behind = 0
        self.replays = 0
        self.ended = False
        self.error = None
        self.first = None
        self.last = None

    def run(self):
        try:
            open_session(self.ws, self.sid, 1)
            rid = 1
            if self.mode == "stopped":
                # Read nothing more: the computer must end this socket by itself.
                time.sleep(FLOOD_SECONDS + 80)
                return
            while True:
                kind, payload = self.ws.recv()
                if kind == "binary":
                    self.bytes += len(payload)
                    if self.first is None:
                        self.first = time.time()
                    self.last = time.time()
                    if self.mode == "fast":
                        self.order.feed(payload)
                    elif time.time() < FLOOD_END[0]:
                        # Slow while the console floods, then catches up. Slow in bytes, not in
                        # frames: a loaded machine reads the console in larger pieces, and a
                        # frame's wait alone then let this reader keep up.
                        time.sleep(len(payload) / SLOW_BYTES_PER_SECOND)
                elif kind == "text":
                    msg = json.loads(payload)
                    if msg.get("ev") == "behind":
                        self.behind += 1
                        if self.mode == "fast":
                            self.order.ok = False
                        rid += 1
                        open_session(self.ws, self.sid, rid)
                    elif msg.get("ev") == "replayed":
                        self.replays += 1
                    elif msg.get("ev") == "exit":
                        return
                elif kind == "ping":
                    self.ws.send_pong(payload)
        except (EOFError, OSError) as e:
            self.ended = True
            self.error = e


def main():
    sandbox = Sandbox()
    try:
        bin_dir = os.path.join(sandbox.root, "bin")
        os.makedirs(bin_dir)
        claude = os.path.join(bin_dir, "claude")
        with open(claude, "w") as f:
            # Waits for the word "go", then writes numbered lines at a steady rate for a fixed time
            # (a rate the readers of this script can follow: they are Python).
            f.write("#!/bin/sh\nstty -echo\nexec python3 %s\n" % os.path.join(bin_dir, "producer.py"))
        with open(os.path.join(bin_dir, "producer.py"), "w") as f:
            f.write(PRODUCER)
        os.chmod(claude, stat.S_IRWXU)
        port = free_port()
        os.makedirs(sandbox.data)
        with open(os.path.join(sandbox.data, "phones.json"), "w") as f:
            json.dump({"told_done": True, "enabled": True, "port": port, "address": "https://" + NAME}, f)
        h = Harness(sandbox, env=sandbox.env(PATH=bin_dir + ":" + os.environ["PATH"]))
        try:
            # A phone keeps at most PER_PHONE sockets (a fifth ends its oldest), so the sockets
            # come from every phone the gateway lets pair.
            cookies = []
            for n in range(PHONES):
                code = h.ok("phone_pair_start")["code"]
                req = urllib.request.Request("http://127.0.0.1:%d/api/pair" % port, method="POST",
                                             data=json.dumps({"code": code, "name": "Bench %d" % n}).encode(),
                                             headers={"Host": NAME, "Origin": "https://" + NAME,
                                                      "Content-Type": "application/json"})
                with urllib.request.urlopen(req, timeout=10) as r:
                    cookies.append(r.headers["set-cookie"].split(";")[0])
            h.ok("session_spawn", {"id": "flood", "cwd": sandbox.root, "args": [], "cols": 120, "rows": 40})
            modes = ["fast"] * (SOCKETS - 2) + ["slow", "stopped"]
            readers = [Reader(port, cookies[i // PER_PHONE], "flood", m) for i, m in enumerate(modes)]
            for r in readers:
                r.start()
            time.sleep(1)
            pid = h.proc.pid
            base_mb = rss_mb(pid)
            h.ok("session_write", {"id": "flood", "data": "go\r"})
            FLOOD_END[0] = time.time() + FLOOD_SECONDS
            peak = base_mb
            deadline = time.time() + FLOOD_SECONDS + 70
            slow = readers[-2]
            while time.time() < deadline and (slow.replays < 2 or not readers[-1].ended):
                peak = max(peak, rss_mb(pid))
                if not readers[-1].ended:
                    # Every other socket stays open to the end: a disconnection logged meanwhile is
                    # the computer ending the socket that stopped reading.
                    readers[-1].ended = 'disconnected (' in sandbox.log_text()
                time.sleep(0.2)
            # The console ends: every reader that kept up has had all of it by its exit event.
            h.ok("session_kill", {"id": "flood"})
            for r in readers[:-2]:
                r.join(timeout=max(1, deadline - time.time()))
            failures = []
            fast = readers[:-2]
            rates = []
            for i, r in enumerate(fast):
                if r.ended or not r.order.ok or r.order.at < 100000:
                    failures.append("fast socket %d lost or reordered output (ended=%s, behind=%d)" % (i, r.ended, r.behind))
                if r.first and r.last and r.last > r.first:
                    rates.append(r.bytes / (r.last - r.first) / 1e6)
            if slow.behind < 1 or slow.replays < 2:
                failures.append("the slow socket was not told behind and given a replay (behind=%d, replays=%d)"
                                % (slow.behind, slow.replays))
            if not readers[-1].ended:
                failures.append("the socket that stopped reading was not ended")
            grown = peak - base_mb
            if peak > MEMORY_BOUND_MB:
                failures.append("memory %.0f MB over the bound of %d MB" % (peak, MEMORY_BOUND_MB))
            rates.sort()
            med = rates[len(rates) // 2] if rates else 0
            print("phone gateway: %d sockets, delivered %.1f MB/s per socket (median of %d readers that kept up; "
                  "min %.1f, max %.1f); slow socket: %d behind, %d replays; stopped socket ended: %s; "
                  "memory %.0f MB peak (%.0f MB above the start; bound %d MB)"
                  % (SOCKETS, med, len(rates), rates[0] if rates else 0, rates[-1] if rates else 0, slow.behind,
                     slow.replays, readers[-1].ended, peak, grown, MEMORY_BOUND_MB))
            for f in failures:
                print("FAIL: " + f)
            return 1 if failures else 0
        finally:
            h.close()
    finally:
        sandbox.close()


if __name__ == "__main__":
    sys.exit(main())
