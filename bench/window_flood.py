#!/usr/bin/env python3
"""A flooding console and the real window, under a private X server and D-Bus session bus.

One console runs a program that writes as fast as it can. Inside the main window's page, for a
few seconds, the page's own console poll (console_next, the only reader) drains the output and
a loop sends a quick command every 10 ms.
Printed: the quick command's round trip (median and 99th percentile) against its budget of
20 ms, and the window's drain rate against a direct read of a pseudo-terminal running the same
program in this process (budget: at least 0.5 of it).

    python3 bench/window_flood.py [BUILD] [SECONDS]
"""

import os
import pty
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if len(sys.argv) > 1:
    os.environ["BT_BUILD"] = os.path.abspath(sys.argv[1])
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from btdesktop import Desktop, Driver, missing_tools  # noqa: E402
from btharness import Sandbox  # noqa: E402

LINE = "flood " + "0123456789abcdefghijklmnopqrstuvwxyz" * 2
FLOOD = f"exec yes '{LINE}'\n"

LOADED = ("return document.readyState === 'complete' && !!window.__brambletide"
          " && !!(window.__bt_page && window.__bt_page.poller && window.__bt_page.poller.started)")

# arguments: session id, seconds. Answers {bytes, seconds, rtts, frames}. The page's own poll is
# the only reader of the console output: its hand-over to the consoles is wrapped to count the
# bytes of the flooding console, so the figure is what the page itself receives.
MEASURE = """
const [sid, seconds, done] = arguments;
const api = window.__brambletide;
const poller = window.__bt_page.poller;
const deliver = poller.deliver;
let bytes = 0, frames = 0, written = 0, running = true;
const rtts = [];
poller.deliver = (id, data) => {
  if (id !== sid) return deliver(id, data);
  bytes += data.byteLength; frames += 1;
  const n = data.byteLength;
  return Promise.resolve(deliver(id, data)).then(() => { if (running) written += n; });
};
const started = performance.now();
const quick = async () => {
  while (running) {
    const t = performance.now();
    await api.invoke('path_is_dir', {path: '/'});
    rtts.push(performance.now() - t);
    await new Promise(r => setTimeout(r, 10));
  }
};
const asked = quick();
setTimeout(async () => {
  running = false;
  const elapsed = (performance.now() - started) / 1000;
  poller.deliver = deliver;
  await asked;
  done({bytes, frames, written, seconds: elapsed, rtts});
}, seconds * 1000);
"""


def direct_pty_rate(bin_dir, seconds):
    """MB/s of the flood program read straight from a pseudo-terminal."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([os.path.join(bin_dir, "claude")], stdin=slave, stdout=slave, stderr=slave,
                            start_new_session=True)
    os.close(slave)
    total = 0
    started = time.perf_counter()
    try:
        while time.perf_counter() - started < seconds:
            total += len(os.read(master, 1 << 16))
    finally:
        proc.kill()
        proc.wait()
        os.close(master)
    return total / (time.perf_counter() - started) / 1e6


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def main():
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 6
    missing = missing_tools()
    if missing:
        print("window_flood: missing " + ", ".join(missing))
        return 1
    sandbox = Sandbox()
    bin_dir = os.path.join(sandbox.root, "bin")
    os.makedirs(bin_dir)
    with open(os.path.join(bin_dir, "claude"), "w") as f:
        f.write("#!/bin/sh\n" + FLOOD)
    os.chmod(os.path.join(bin_dir, "claude"), 0o755)
    desktop = Desktop()
    driver = None
    try:
        direct = direct_pty_rate(bin_dir, 3)
        driver = Driver(desktop, sandbox, {"PATH": bin_dir + ":" + os.environ["PATH"]})
        driver.start()
        driver.wait_for(LOADED)
        idle = driver.run_async(MEASURE, "none", 1, timeout=30)["rtts"]
        work = os.path.join(sandbox.root, "work")
        os.makedirs(work, exist_ok=True)
        spawned = driver.invoke("session_spawn", {"id": "flood", "cwd": work, "args": [], "cols": 120, "rows": 40})
        if "err" in spawned:
            print("window_flood: the console did not start: " + spawned["err"])
            return 1
        got = driver.run_async(MEASURE, "flood", seconds, timeout=seconds + 30)
        driver.invoke("session_kill", {"id": "flood"})
        # The same with the console on screen: a session the page starts itself, whose output
        # its terminal writes (with the terminal's own flow control).
        shown_id = driver.run("window.__bt_page.createSessions({folder: arguments[0]});"
                              "return window.__bt_page.P.state.activeId;", work)
        shown = driver.run_async(MEASURE, shown_id, seconds, timeout=seconds + 30)
        driver.invoke("session_kill", {"id": shown_id})
    finally:
        if driver:
            driver.close()
        sandbox.close()
        desktop.close()
    rate = got["bytes"] / got["seconds"] / 1e6
    rtts = got["rtts"]
    p99 = percentile(rtts, 99)
    ratio = rate / direct if direct else 0
    print(f"window flood: quick command round trip with one console flooding over {len(rtts)} calls: "
          f"median {percentile(rtts, 50):.1f} ms, p99 {p99:.1f} ms (budget < 20 ms: "
          f"{'ok' if p99 < 20 else 'OVER'}; idle median {percentile(idle, 50):.1f} ms)")
    print(f"window flood: drain rate {rate:.1f} MB/s against a direct pseudo-terminal read of {direct:.1f} MB/s: "
          f"ratio {ratio:.2f} (budget >= 0.5: {'ok' if ratio >= 0.5 else 'UNDER'}; "
          f"{got['frames']} chunks, load average {os.getloadavg()[0]:.1f})")
    seconds_shown = shown["seconds"]
    p99_shown = percentile(shown["rtts"], 99)
    print(f"window flood, console on screen: quick command median {percentile(shown['rtts'], 50):.1f} ms, "
          f"p99 {p99_shown:.1f} ms (budget < 20 ms: {'ok' if p99_shown < 20 else 'OVER'}); the page received "
          f"{shown['bytes'] / seconds_shown / 1e6:.1f} MB/s, its terminal wrote {shown['written'] / seconds_shown / 1e6:.1f} MB/s "
          f"(load average {os.getloadavg()[0]:.1f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
