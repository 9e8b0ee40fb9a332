#!/usr/bin/env python3
"""models_list with local entries whose port is held by a program that never answers.

Each such entry's state is asked of its port, which waits out the probe's time limit. The list
with four of them, and two lists asked at once, against the list with one of them, in the same
run (budget: at most 1.5x: the entries are asked side by side, not one after another).
Exits 1 when over budget."""

import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
if len(sys.argv) > 1:
    os.environ["BT_BUILD"] = os.path.abspath(sys.argv[1])

from btharness import Harness, Sandbox  # noqa: E402


def silent_listener():
    """A port that takes connections and never answers them."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    return s


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    sandbox = Sandbox()
    listeners = [silent_listener() for _ in range(4)]
    model = os.path.join(sandbox.root, "tiny.gguf")
    with open(model, "wb") as f:
        f.write(b"GGUF")
    over = False
    try:
        with Harness(sandbox) as h:
            ids = []
            for i, s in enumerate(listeners):
                row = h.ok("models_save", {"entry": {"name": f"Silent {i}", "local": {
                    "file": model, "port": s.getsockname()[1], "context": 65536, "template": ""}}})
                ids.append(row["id"])
            four = timed(lambda: h.ok("models_list", timeout=120))

            def two_at_once():
                a, b = h.send("models_list"), h.send("models_list")
                h.wait(a, 120)
                h.wait(b, 120)
            both = timed(two_at_once)
            for i in ids[1:]:
                h.ok("models_remove", {"id": i})
            one = timed(lambda: h.ok("models_list", timeout=120))
            for what, took in (("four silent entries", four), ("two lists of four at once", both)):
                ratio = took / one
                print(f"models list: {what} {took:.2f} s, one silent entry {one:.2f} s: ratio {ratio:.2f} "
                      f"(budget 1.5: {'ok' if ratio <= 1.5 else 'OVER'})")
                over |= ratio > 1.5
    finally:
        for s in listeners:
            s.close()
        sandbox.close()
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
