#!/usr/bin/env python3
"""Start-up time of the whole desktop program to its first painted main page, under a private
X server and D-Bus session bus. Each run starts the program afresh (new data folder) through
WebKitGTK's WebDriver and stops the clock when the main page has loaded and two animation
frames have passed (the page is on screen). The driver's own connection is
inside the time, so the figure is an upper bound.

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

from btdesktop import Desktop, Driver, missing_tools  # noqa: E402

PAINTED = ("const done = arguments[0];"
           "const wait = () => document.readyState === 'complete' && window.__brambletide"
           " ? requestAnimationFrame(() => requestAnimationFrame(() => done(true)))"
           " : setTimeout(wait, 5);"
           "wait();")


def main():
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    missing = missing_tools()
    if missing:
        print("window_first_paint: missing " + ", ".join(missing))
        return 1
    desktop = Desktop()
    times = []
    try:
        for _ in range(runs + 1):  # the first run warms the caches and is not counted
            driver = Driver(desktop)
            try:
                started = time.perf_counter()
                driver.start()
                driver.run_async(PAINTED, timeout=60)
                times.append((time.perf_counter() - started) * 1000)
            finally:
                driver.close()
                driver.sandbox.close()
    finally:
        desktop.close()
    counted = times[1:]
    print(f"window first paint over {len(counted)} runs: median {statistics.median(counted):.0f} ms, "
          f"min {min(counted):.0f} ms, max {max(counted):.0f} ms (cold first run {times[0]:.0f} ms)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
