#!/usr/bin/env python3
"""Fifty busy consoles: the real program under Xvfb, driven through WebKitGTK's WebDriver, with
50 consoles each running a stand-in claude that prints 10,000 lines (about 850 KB) at once and
then "standin ready". Past the output queue's limit older output may be let go, but every
console must end on what its program wrote last: counted once all have settled, and again with
each one selected in turn. Budget: all 50, both times.

    python3 bench/consoles_last_line.py [BUILD]
"""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
if len(sys.argv) > 1:
    os.environ["BT_BUILD"] = os.path.abspath(sys.argv[1])
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from btdesktop import missing_tools  # noqa: E402
from btwindow import standin_window  # noqa: E402

CONSOLES = 50
LINES = 10000
PAGE = "window.__bt_page"
LAST = "standin ready"

# Each console's last line with text in it, by id (null while the console has no terminal).
LAST_LINES = ("const P = " + PAGE + ".P; const out = {};"
              "for (const s of P.state.sessions) { const c = P.consoles.get(s.id); out[s.id] = null; if (!c) continue;"
              " const b = c.term.buffer.active;"
              " for (let y = b.length - 1; y >= 0; y--) { const t = b.getLine(y).translateToString(true).trim();"
              "  if (t) { out[s.id] = t; break; } } }"
              "return out;")


def main():
    missing = missing_tools()
    if missing:
        print("consoles' last line: skipped, missing " + ", ".join(missing))
        return 0
    with standin_window(LINES) as (driver, project):
        for i in range(CONSOLES):
            driver.run(PAGE + ".createSessions({folder: arguments[0], name: arguments[1]}); return 1;", project, f"c{i:02d}")
        started = time.monotonic()
        deadline = started + 300
        last = {}
        while time.monotonic() < deadline:
            last = driver.run(LAST_LINES)
            if len(last) == CONSOLES and all(v == LAST for v in last.values()):
                break
            time.sleep(1)
        settled = sum(1 for v in last.values() if v == LAST)
        took = time.monotonic() - started
        skipped = sum(1 for v in last.values() if v and "output skipped" in v)
        shown = 0
        for sid in list(last):
            driver.run(PAGE + ".select(arguments[0]); return 1;", sid)
            until = time.monotonic() + 15
            while time.monotonic() < until:
                if driver.run(LAST_LINES).get(sid) == LAST:
                    shown += 1
                    break
                time.sleep(0.2)
        ok = settled == CONSOLES and shown == CONSOLES
        print(f"consoles' last line: {CONSOLES} consoles x {LINES:,} lines at once: {settled} of {CONSOLES} end on their "
              f"program's last line after {took:.0f} s ({skipped} on the notice), {shown} of {CONSOLES} when selected "
              f"(budget all: {'ok' if ok else 'OVER'}; load average {os.getloadavg()[0]:.1f})")
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
