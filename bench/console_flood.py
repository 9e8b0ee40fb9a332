#!/usr/bin/env python3
"""Twenty consoles flooding at once, through the harness (the real setup on the recording window
shell): a reader drains their output with console_next as the page does, while a quick command
(path_is_dir) goes every 10 ms. Prints the quick command's round trip, idle and while the
consoles flood, and what the reader received.

    python3 bench/console_flood.py [BUILD] [SECONDS]
"""

import base64
import os
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if len(sys.argv) > 1:
    os.environ["BT_BUILD"] = os.path.abspath(sys.argv[1])
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from btharness import Harness, Sandbox  # noqa: E402

CONSOLES = 20
LINE = "flood " + "0123456789abcdefghijklmnopqrstuvwxyz" * 2


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


SENDING = threading.Lock()


def ask(h, cmd, args):
    """One request from either of this bench's two threads: the harness's sender is not shared."""
    with SENDING:
        rid = h.send(cmd, args)
    answer = h.wait(rid)
    if "err" in answer:
        raise RuntimeError(f"{cmd}: {answer['err']}")
    return base64.b64decode(answer["bytes"]) if "bytes" in answer else answer["ok"]


def quick_round_trips(h, seconds):
    rtts = []
    until = time.perf_counter() + seconds
    while time.perf_counter() < until:
        t = time.perf_counter()
        ask(h, "path_is_dir", {"path": "/"})
        rtts.append((time.perf_counter() - t) * 1000)
        time.sleep(0.01)
    return rtts


def main():
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 8
    sandbox = Sandbox()
    bin_dir = os.path.join(sandbox.root, "bin")
    work = os.path.join(sandbox.root, "work")
    os.makedirs(bin_dir)
    os.makedirs(work)
    with open(os.path.join(bin_dir, "claude"), "w") as f:
        f.write(f"#!/bin/sh\nexec yes '{LINE}'\n")
    os.chmod(os.path.join(bin_dir, "claude"), 0o755)
    h = Harness(sandbox, env=sandbox.env(PATH=bin_dir + os.pathsep + os.environ["PATH"]))
    try:
        idle = quick_round_trips(h, 2)
        after = struct.unpack("<Q", h.ok("console_next", {"waitMs": 0})[:8])[0]
        for i in range(CONSOLES):
            h.ok("session_spawn", {"id": f"flood{i:02d}", "cwd": work, "args": [], "cols": 120, "rows": 40})
        received = {"bytes": 0, "frames": 0}
        draining = True

        def drain():
            nonlocal after
            while draining:
                frame = ask(h, "console_next", {"after": after, "waitMs": 1000, "maxBytes": 262144})
                after = struct.unpack("<Q", frame[:8])[0]
                received["bytes"] += len(frame) - 8
                received["frames"] += 1

        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        started = time.perf_counter()
        busy = quick_round_trips(h, seconds)
        elapsed = time.perf_counter() - started
        draining = False
        reader.join(10)
        for i in range(CONSOLES):
            h.call("session_kill", {"id": f"flood{i:02d}"})
    finally:
        h.close()
        sandbox.close()
    print(f"console flood, harness: quick command round trip with {CONSOLES} consoles flooding and drained: "
          f"median {percentile(busy, 50):.1f} ms, p99 {percentile(busy, 99):.1f} ms, max {max(busy):.1f} ms "
          f"over {len(busy)} calls (idle: median {percentile(idle, 50):.1f} ms, p99 {percentile(idle, 99):.1f} ms); "
          f"the reader received {received['bytes'] / elapsed / 1e6:.1f} MB/s in {received['frames']} frames "
          f"(load average {os.getloadavg()[0]:.1f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
