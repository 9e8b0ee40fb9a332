#!/usr/bin/env python3
"""Scrolling the history viewer in the real window, under a private X server and D-Bus bus.

A generated repository of 10,000 commits with merges, whose newest commit changes 5,000 lines
of one file. The page scrolls the log from the top to its end (the pages load on the way) and
then the 5,000-line diff from top to bottom, one step per frame, and records the time between
frames. Printed: the longest frame of each (budget: no frame over 100 ms).

    python3 bench/git_page_scroll.py [BUILD]
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
if len(sys.argv) > 1:
    os.environ["BT_BUILD"] = os.path.abspath(sys.argv[1])
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)

from btdesktop import Desktop, Driver, missing_tools  # noqa: E402
from btharness import Sandbox  # noqa: E402
from gv_log import fast_import_stream  # noqa: E402

COMMITS = 10000
DIFF_LINES = 5000
BUDGET_MS = 100
PAGE = "window.__bt_page"

# arguments: a selector of the scroller, the step in pixels, the number of log entries to wait for
# at the end (0: the end of the scroller is the end), the longest run in ms. Answers {frames, longest, ms}.
SCROLL = """
const [selector, step, entries, limit, done] = arguments;
const box = document.querySelector(selector);
const view = window.__bt_page.gitView;
const atEnd = (b) => b.scrollTop + b.clientHeight >= b.scrollHeight - 2 && (!entries || (view.entries.length >= entries && !view.more));
const gaps = [];
let last = performance.now();
const t0 = last;
function frame(now) {
  gaps.push(now - last);
  last = now;
  box.scrollTop += step;
  if (atEnd(box) || now - t0 > limit) { done({ frames: gaps.length, longest: Math.max(...gaps.slice(1)), ms: now - t0 }); return; }
  requestAnimationFrame(frame);
}
requestAnimationFrame((now) => { last = now; requestAnimationFrame(frame); });
"""


def make_repo(env, path):
    os.makedirs(path)
    run = lambda *a, **k: subprocess.run(a, cwd=path, env=env, check=True, **k)  # noqa: E731
    run("git", "init", "-q", "-b", "main")
    run("git", "fast-import", "--quiet", input=fast_import_stream(COMMITS - 2))
    run("git", "checkout", "-q", "main")
    with open(os.path.join(path, "big.txt"), "w") as f:
        f.write("".join(f"old line {i}\n" for i in range(DIFF_LINES)))
    run("git", "add", "big.txt")
    run("git", "-c", "user.name=Bench", "-c", "user.email=b@example.com", "commit", "-q", "-m", "big file")
    with open(os.path.join(path, "big.txt"), "w") as f:
        f.write("".join(f"new line {i} changed\n" for i in range(DIFF_LINES)))
    run("git", "-c", "user.name=Bench", "-c", "user.email=b@example.com", "commit", "-q", "-am", "change every line")


def main():
    missing = missing_tools()
    if missing:
        print("git page scroll: missing " + ", ".join(missing))
        return 1
    sandbox = Sandbox()
    env = sandbox.env(GIT_CONFIG_NOSYSTEM="1")
    repo = os.path.join(sandbox.root, "work", "big")
    desktop = Desktop()
    driver = None
    try:
        make_repo(env, repo)
        driver = Driver(desktop, sandbox, {})
        driver.start()
        driver.wait_for("return document.body && document.body.dataset.ready", timeout=60)
        driver.s("POST", "/window/rect", {"width": 1320, "height": 840})
        driver.s("POST", "/timeouts", {"script": 170000})
        driver.run(PAGE + ".openLog(arguments[0]); return 1;", repo)
        driver.wait_for("return window.__bt_page.gitView.entries.length >= 300"
                        " && document.querySelectorAll('#gitview .gvrow').length > 0", timeout=60)
        log = driver.run_async(SCROLL, "#gitview .gvlog", 400, COMMITS, 120000, timeout=180)
        loaded = driver.run("return window.__bt_page.gitView.entries.length;")
        driver.run("window.__bt_page.gitView.select(window.__bt_page.gitView.entries[0].hash); return 1;")
        driver.wait_for("return document.querySelector('#gitview .gvtree.file') && 1", timeout=60)
        driver.run("document.querySelector('#gitview .gvtree.file').click(); return 1;")
        driver.wait_for("return document.getElementById('gvChanges')?.textContent"
                        " && document.querySelectorAll('#gitview .gvdiff .dr').length > 0", timeout=60)
        diff = driver.run_async(SCROLL, "#gitview .gvdiff .diffbox", 600, 0, 60000, timeout=120)
    finally:
        if driver:
            driver.close()
        sandbox.close()
        desktop.close()
    over = False
    for name, got, what in (("history", log, f"{loaded:,} commits loaded on the way"), ("diff", diff, f"{DIFF_LINES:,} changed lines")):
        ok = got["longest"] <= BUDGET_MS
        over = over or not ok
        print(f"git page scroll: {name} ({what}): {got['frames']} frames in {got['ms'] / 1000:.1f} s, longest "
              f"{got['longest']:.0f} ms (budget {BUDGET_MS} ms: {'ok' if ok else 'OVER'})")
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
