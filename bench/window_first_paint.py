#!/usr/bin/env python3
"""Start-up time of the whole desktop program to its first painted main page, under a private
X server and D-Bus session bus. Each run starts the program afresh (new data folder) through
WebKitGTK's WebDriver and stops the clock when the main page has loaded and two animation
frames have passed (the page is on screen). The driver's own connection is
inside the time, so the figure is an upper bound. The reference is a bare WebKitGTK window of
ours (bench/bare_window.c) painting a static one-line page, started the same way, in turns with
the program in the same run. Budget: under 1 s and at most 1.15x the bare window.

Then the same with a long history, in turns with a start with an empty data folder and HOME:
the first paint with the ~/.claude/projects of 1,000 and of 10,000 transcripts and the usage
cache they leave (every start after the first), budget 1.15x the empty start; and the page
marked ready on a first start with 10,000 transcripts (no data folder yet), budget 1.2x.

    python3 bench/window_first_paint.py [BUILD] [RUNS]
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if len(sys.argv) > 1:
    os.environ["BT_BUILD"] = os.path.abspath(sys.argv[1])
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from btdesktop import PROGRAM, Desktop, Driver, missing_tools  # noqa: E402
from btharness import BUILD, Sandbox  # noqa: E402

PAINTED = ("const done = arguments[arguments.length - 1];"
           "const ours = arguments[0];"
           "const wait = () => document.readyState === 'complete' && (!ours || window.__brambletide)"
           " ? requestAnimationFrame(() => requestAnimationFrame(() => done(true)))"
           " : setTimeout(wait, 5);"
           "wait();")

READY = ("const done = arguments[arguments.length - 1];"
         "const wait = () => document.body && document.body.dataset.ready ? done(true) : setTimeout(wait, 5);"
         "wait();")

BARE = os.path.join(os.environ.get("BT_BUILD", ""), "bench", "bench_bare_window")


class History(Sandbox):
    """A sandbox whose HOME holds a generated history, kept from run to run; its data folder
    is the history's (with the usage cache) or, for a first start, a fresh one each time."""

    def __init__(self, folder, first_start):
        self.root = tempfile.mkdtemp(prefix="bt-bench-paint-")
        self.home = os.path.join(folder, "home")
        self.data = os.path.join(self.root, "data") if first_start else os.path.join(folder, "data")
        self.claude_tmp = os.path.join(self.root, "claude-tmp")
        os.makedirs(self.claude_tmp)


def first_paint(desktop, binary, ours, sandbox=None, ready=False):
    driver = Driver(desktop, sandbox=sandbox)
    try:
        started = time.perf_counter()
        driver.start(binary=binary)
        driver.run_async(PAINTED, ours, timeout=60)
        painted = (time.perf_counter() - started) * 1000
        if not ready:
            return painted
        driver.run_async(READY, timeout=60)
        return painted, (time.perf_counter() - started) * 1000
    finally:
        driver.close()
        driver.sandbox.close()


def history_lines(desktop, runs):
    root = tempfile.mkdtemp(prefix="bt-bench-history-")
    ok = True
    try:
        folders = {}
        for count in (1000, 10000):
            folders[count] = os.path.join(root, str(count))
            subprocess.run([os.path.join(BUILD, "bench", "bench_usage"), "history", folders[count], str(count)], check=True,
                           stdout=subprocess.DEVNULL)
        empty, paint, first = [], {1000: [], 10000: []}, []
        for _ in range(runs + 1):  # the first round warms the caches and is not counted
            empty.append(first_paint(desktop, PROGRAM, True, ready=True))
            for count, folder in folders.items():
                paint[count].append(first_paint(desktop, PROGRAM, True, History(folder, False)))
            first.append(first_paint(desktop, PROGRAM, True, History(folders[10000], True), ready=True))
        empty_paint = statistics.median(p for p, _ in empty[1:])
        empty_ready = statistics.median(r for _, r in empty[1:])
        for count in folders:
            mine = statistics.median(paint[count][1:])
            ratio = mine / empty_paint
            ok = ok and ratio <= 1.15
            print(f"window first paint with {count:,} transcripts and their usage cache: {mine:.0f} ms, {ratio:.2f}x the "
                  f"empty start's {empty_paint:.0f} ms (budget <= 1.15x: {'ok' if ratio <= 1.15 else 'OVER'})")
        ready = statistics.median(r for _, r in first[1:])
        ratio = ready / empty_ready
        ok = ok and ratio <= 1.2
        print(f"window ready on a first start with 10,000 transcripts: {ready:.0f} ms, {ratio:.2f}x the empty start's "
              f"{empty_ready:.0f} ms (budget <= 1.2x: {'ok' if ratio <= 1.2 else 'OVER'}; load average {os.getloadavg()[0]:.1f})")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return ok


def main():
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    missing = missing_tools()
    if missing:
        print("window_first_paint: missing " + ", ".join(missing))
        return 1
    if not os.access(BARE, os.X_OK):
        print("window_first_paint: the bare reference window is not built (" + BARE + ")")
        return 1
    desktop = Desktop()
    ours, bare = [], []
    try:
        for _ in range(runs + 1):  # the first round warms the caches and is not counted
            bare.append(first_paint(desktop, BARE, False))
            ours.append(first_paint(desktop, PROGRAM, True))
        history_ok = os.environ.get("BENCH_HISTORY", "1") == "0" or history_lines(desktop, min(runs, 5))
    finally:
        desktop.close()
    mine, ref = statistics.median(ours[1:]), statistics.median(bare[1:])
    ratio = mine / ref if ref else 0
    print(f"window first paint over {runs} runs: median {mine:.0f} ms, min {min(ours[1:]):.0f} ms, "
          f"max {max(ours[1:]):.0f} ms (cold first run {ours[0]:.0f} ms); bare WebKitGTK window median "
          f"{ref:.0f} ms (cold {bare[0]:.0f} ms)")
    print(f"window first paint: {mine:.0f} ms, {ratio:.2f}x the bare window "
          f"(budget < 1000 ms: {'ok' if mine < 1000 else 'OVER'}; budget <= 1.15x: {'ok' if ratio <= 1.15 else 'OVER'}; "
          f"load average {os.getloadavg()[0]:.1f})")
    return 0 if history_ok and mine < 1000 and ratio <= 1.15 else 1


if __name__ == "__main__":
    sys.exit(main())
