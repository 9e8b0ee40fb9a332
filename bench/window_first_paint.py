#!/usr/bin/env python3
"""Start-up time of the whole desktop program to its first painted main page, under a private
X server and D-Bus session bus. Each run starts the program afresh (new data folder) through
WebKitGTK's WebDriver and stops the clock when the main page has loaded and two animation
frames have passed (the page is on screen). The driver's own connection is
inside the time, so the figure is an upper bound. The reference is a bare WebKitGTK window of
ours (bench/bare_window.c) painting a static one-line page, started the same way, in turns with
the program in the same run. Budget: under 1 s and at most 1.15x the bare window.

    python3 bench/window_first_paint.py [BUILD] [RUNS]
"""

import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if len(sys.argv) > 1:
    os.environ["BT_BUILD"] = os.path.abspath(sys.argv[1])
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from btdesktop import PROGRAM, Desktop, Driver, missing_tools  # noqa: E402

PAINTED = ("const done = arguments[arguments.length - 1];"
           "const ours = arguments[0];"
           "const wait = () => document.readyState === 'complete' && (!ours || window.__brambletide)"
           " ? requestAnimationFrame(() => requestAnimationFrame(() => done(true)))"
           " : setTimeout(wait, 5);"
           "wait();")

BARE = os.path.join(os.environ.get("BT_BUILD", ""), "bench", "bench_bare_window")


def first_paint(desktop, binary, ours):
    driver = Driver(desktop)
    try:
        started = time.perf_counter()
        driver.start(binary=binary)
        driver.run_async(PAINTED, ours, timeout=60)
        return (time.perf_counter() - started) * 1000
    finally:
        driver.close()
        driver.sandbox.close()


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
    return 0


if __name__ == "__main__":
    sys.exit(main())
