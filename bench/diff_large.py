#!/usr/bin/env python3
"""A side-by-side diff of a long file in the real window, under a private X server and D-Bus bus.

A file of 110,000 lines (2.9 MB) in which one line, far down, changed in the newest commit. The
history viewer asks for the whole file's diff; the page draws only the rows near the view and
opens at the change. Printed: the time from the click on the file to the change drawn in the
middle of the view, less the time the core's answer to the same request takes to reach the page
as bytes (budget: the change drawn within 1 s of the reply, reading the answer included), and the
round trip of a quick command due every 10 ms meanwhile, counted from when it was due (budget:
none over 50 ms).

    python3 bench/diff_large.py [BUILD]
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
if len(sys.argv) > 1:
    os.environ["BT_BUILD"] = os.path.abspath(sys.argv[1])
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from btdesktop import Desktop, Driver, missing_tools  # noqa: E402
from btharness import Sandbox  # noqa: E402

LINES = 110000
CHANGED = 100000
DRAW_BUDGET_MS = 1000
QUICK_BUDGET_MS = 50
PAGE = "window.__bt_page"

# The core's own answer to the viewer's request, timed in the page until its last byte arrived
# (what the page then makes of it counts as drawing): median of three.
REPLY = """
const [args, done] = arguments;
const times = [];
(async () => {
  for (let i = 0; i < 3; i++) {
    const t = performance.now();
    const res = await fetch('/__bt/invoke?cmd=gv_diff&args=' + encodeURIComponent(JSON.stringify(args)) + '&n=' + i, { cache: 'no-store' });
    const bytes = new Uint8Array(await res.arrayBuffer());
    times.push(performance.now() - t);
    let lines = 0;
    for (let at = bytes.indexOf(10); at >= 0; at = bytes.indexOf(10, at + 1)) lines++;
    if (!res.ok || lines < %d) { done({ error: 'short diff' }); return; }
  }
  times.sort((a, b) => a - b);
  done({ ms: times[1] });
})();
""" % LINES

# A click on the file, then frames until the change is drawn in view; a quick command every
# 10 ms throughout, each timed from when it was due, so that the page's thread held between two
# commands counts as well.
OPEN = """
const done = arguments[arguments.length - 1];
const api = window.__brambletide;
const rtts = [];
let quick = true;
(async () => { let due = performance.now(); while (quick) { const t = performance.now(); await api.invoke('path_is_dir', { path: '/' });
  const end = performance.now(); rtts.push(end - Math.min(t, due)); due = end + 10; await new Promise((r) => setTimeout(r, 10)); } })();
const t0 = performance.now();
document.querySelector('#gitview .gvtree.file').click();
function look() {
  const box = document.querySelector('#gitview .diffbox');
  const row = box && box.querySelector('.dr.current');
  if (row) {
    const c = row.firstElementChild.getBoundingClientRect(), b = box.getBoundingClientRect();
    if (c.height && c.top >= b.top && c.bottom <= b.bottom) {
      const ms = performance.now() - t0;
      setTimeout(() => { quick = false; done({ ms, rows: box.querySelectorAll('.dr').length, line: row.children[0].textContent,
        rtts }); }, 300);
      return;
    }
  }
  if (performance.now() - t0 > 120000) { quick = false; done({ error: 'the change never showed', rtts }); return; }
  requestAnimationFrame(look);
}
requestAnimationFrame(look);
"""


def make_repo(env, path):
    os.makedirs(path)
    run = lambda *a: subprocess.run(a, cwd=path, env=env, check=True)  # noqa: E731
    run("git", "init", "-q", "-b", "main")
    lines = [f"{i:06d} some words on it ok\n" for i in range(1, LINES + 1)]
    with open(os.path.join(path, "long.txt"), "w") as f:
        f.write("".join(lines))
    run("git", "add", "long.txt")
    run("git", "-c", "user.name=Bench", "-c", "user.email=b@example.com", "commit", "-q", "-m", "long file")
    lines[CHANGED - 1] = "this line changed\n"
    with open(os.path.join(path, "long.txt"), "w") as f:
        f.write("".join(lines))
    run("git", "-c", "user.name=Bench", "-c", "user.email=b@example.com", "commit", "-q", "-am", "one line")
    return run


def main():
    missing = missing_tools()
    if missing:
        print("diff large: missing " + ", ".join(missing))
        return 1
    sandbox = Sandbox()
    env = sandbox.env(GIT_CONFIG_NOSYSTEM="1")
    repo = os.path.join(sandbox.root, "work", "long")
    desktop = Desktop()
    driver = None
    try:
        make_repo(env, repo)
        head = subprocess.run(["git", "rev-parse", "HEAD"], cwd=repo, env=env, check=True, capture_output=True, text=True).stdout.strip()
        driver = Driver(desktop, sandbox, {})
        driver.start()
        driver.wait_for("return document.body && document.body.dataset.ready", timeout=60)
        driver.s("POST", "/window/rect", {"width": 1320, "height": 840})
        driver.s("POST", "/timeouts", {"script": 170000})
        reply = driver.run_async(REPLY, {"path": repo, "hash": head, "file": "long.txt", "oldFile": None, "ignoreWs": False}, timeout=180)
        driver.run(PAGE + ".openLog(arguments[0]); return 1;", repo)
        driver.wait_for("return document.querySelector('#gitview .gvmsg')?.textContent.startsWith('one line')"
                        " && document.querySelector('#gitview .gvtree.file') && 1", timeout=60)
        shown = driver.run_async(OPEN, timeout=180)
    finally:
        if driver:
            driver.close()
        sandbox.close()
        desktop.close()
    if reply.get("error") or shown.get("error"):
        print(f"diff large: {reply.get('error') or shown.get('error')} (budget: OVER)")
        return 1
    draw = shown["ms"] - reply["ms"]
    worst = max(shown["rtts"]) if shown["rtts"] else 0
    draw_ok, quick_ok = draw <= DRAW_BUDGET_MS, worst <= QUICK_BUDGET_MS
    print(f"diff large: {LINES:,} lines, change at line {shown['line']}: shown {shown['ms']:.0f} ms after the click, the core's "
          f"reply alone {reply['ms']:.0f} ms, so drawn {draw:.0f} ms after the reply with {shown['rows']} rows in the page "
          f"(budget {DRAW_BUDGET_MS} ms: {'ok' if draw_ok else 'OVER'}); quick command meanwhile: {len(shown['rtts'])} calls, "
          f"longest {worst:.0f} ms (budget {QUICK_BUDGET_MS} ms: {'ok' if quick_ok else 'OVER'})")
    return 0 if draw_ok and quick_ok else 1


if __name__ == "__main__":
    sys.exit(main())
