#!/usr/bin/env python3
"""Side-by-side diffs of long files in the real window, under a private X server and D-Bus bus.

Two files, each with one line changed far down in the newest commit: 110,000 lines (2.9 MB), and
1,000,000 one-letter lines (the most rows a diff under the 3 MiB limit holds). The history viewer
asks for the whole file's diff; the page reads it in slices and draws only the rows near the view,
opening at the change. Measured in the page, from the click on the file until the change is drawn
in the middle of the view: the longest hold of the page's thread (the longest time a timer due
every 4 ms waited past its time; budget: none over 100 ms), against the same page left idle for
as long (the reference, in the same run); the time from the diff's last byte reaching the page to
the change on screen, and the round trip of a quick command due every 10 ms meanwhile, counted
from when it was due (budget: none over 50 ms).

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

# (name, lines, the changed line, a line's text)
CASES = [
    ("110,000 lines", 110000, 100000, lambda i: f"{i:06d} some words on it ok"),
    ("1,000,000 rows", 1000000, 900000, lambda i: "abcdefghij"[i % 10]),
]
HOLD_BUDGET_MS = 100
QUICK_BUDGET_MS = 50
PAGE = "window.__bt_page"

# The page left alone for a second and a half: the reference for the holds.
IDLE = """
const done = arguments[arguments.length - 1];
let last = performance.now(), longest = 0, on = true;
const tick = () => { const now = performance.now(); longest = Math.max(longest, now - last - 4); last = now; if (on) setTimeout(tick, 4); };
setTimeout(tick, 4);
setTimeout(() => { on = false; done({ idle: longest }); }, 1500);
"""

# A click on the file, then frames until the change is drawn in view. Meanwhile a timer due every
# 4 ms times the page's holds, and a quick command every 10 ms is timed from when it was due. The
# bridge marks when the diff's last byte reached the page.
OPEN = """
const done = arguments[arguments.length - 1];
const api = window.__brambletide;
const rtts = [];
let quick = true;
(async () => { let due = performance.now(); while (quick) { const t = performance.now(); await api.invoke('path_is_dir', { path: '/' });
  const end = performance.now(); rtts.push(end - Math.min(t, due)); due = end + 10; await new Promise((r) => setTimeout(r, 10)); } })();
let last = performance.now(), longest = 0, ticking = true;
const tick = () => { const now = performance.now(); longest = Math.max(longest, now - last - 4); last = now; if (ticking) setTimeout(tick, 4); };
setTimeout(tick, 4);
performance.clearResourceTimings();
const t0 = performance.now();
document.querySelector('#gitview .gvtree.file').click();
function look() {
  const box = document.querySelector('#gitview .diffbox');
  const row = box && box.querySelector('.dr.current');
  if (row) {
    const c = row.firstElementChild.getBoundingClientRect(), b = box.getBoundingClientRect();
    if (c.height && c.top >= b.top && c.bottom <= b.bottom) {
      const ms = performance.now() - t0;
      const fetched = performance.getEntriesByName('bt answer arrived: gv_diff').pop();
      setTimeout(() => { ticking = false; quick = false; done({ ms, rows: box.querySelectorAll('.dr').length, line: row.children[2].textContent,
        hold: longest, reply: fetched && fetched.startTime > t0 ? fetched.startTime - t0 : null, rtts }); }, 300);
      return;
    }
  }
  if (performance.now() - t0 > 120000) { quick = false; ticking = false; done({ error: 'the change never showed', rtts }); return; }
  requestAnimationFrame(look);
}
requestAnimationFrame(look);
"""


def make_repo(env, path, lines, changed, text):
    os.makedirs(path)
    run = lambda *a: subprocess.run(a, cwd=path, env=env, check=True)  # noqa: E731
    run("git", "init", "-q", "-b", "main")
    body = [text(i) + "\n" for i in range(1, lines + 1)]
    with open(os.path.join(path, "long.txt"), "w") as f:
        f.write("".join(body))
    run("git", "add", "long.txt")
    run("git", "-c", "user.name=Bench", "-c", "user.email=b@example.com", "commit", "-q", "-m", "long file")
    body[changed - 1] = "Z\n" if len(body[changed - 1]) < 4 else "this line changed\n"
    with open(os.path.join(path, "long.txt"), "w") as f:
        f.write("".join(body))
    run("git", "-c", "user.name=Bench", "-c", "user.email=b@example.com", "commit", "-q", "-am", "one line")


def main():
    missing = missing_tools()
    if missing:
        print("diff large: missing " + ", ".join(missing))
        return 1
    sandbox = Sandbox()
    env = sandbox.env(GIT_CONFIG_NOSYSTEM="1")
    desktop = Desktop()
    driver = None
    results = []
    try:
        repos = []
        for name, lines, changed, text in CASES:
            repo = os.path.join(sandbox.root, "work", f"long{lines}")
            make_repo(env, repo, lines, changed, text)
            repos.append(repo)
        driver = Driver(desktop, sandbox, {})
        driver.start()
        driver.wait_for("return document.body && document.body.dataset.ready", timeout=60)
        driver.s("POST", "/window/rect", {"width": 1320, "height": 840})
        driver.s("POST", "/timeouts", {"script": 170000})
        for (name, lines, changed, _), repo in zip(CASES, repos):
            driver.run(PAGE + ".openLog(arguments[0]); return 1;", repo)
            driver.wait_for("return document.querySelector('#gitview .gvmsg')?.textContent.startsWith('one line')"
                            " && document.querySelector('#gitview .gvtree.file') && 1", timeout=60)
            idle = driver.run_async(IDLE, timeout=30)
            shown = driver.run_async(OPEN, timeout=180)
            results.append((name, changed, idle, shown))
    finally:
        if driver:
            driver.close()
        sandbox.close()
        desktop.close()
    failed = False
    for name, changed, idle, shown in results:
        if shown.get("error"):
            print(f"diff large, {name}: {shown['error']} (budget: OVER)")
            failed = True
            continue
        worst = max(shown["rtts"]) if shown["rtts"] else 0
        at_change = shown["line"] == str(changed)
        hold_ok, quick_ok = shown["hold"] <= HOLD_BUDGET_MS and at_change, worst <= QUICK_BUDGET_MS
        failed = failed or not (hold_ok and quick_ok)
        drawn = f"drawn {shown['ms'] - shown['reply']:.0f} ms after its last byte arrived" if shown["reply"] is not None else "its arrival not recorded"
        print(f"diff large, {name}: opened at line {shown['line']} {shown['ms']:.0f} ms after the click, {drawn}, {shown['rows']} rows "
              f"in the page; longest hold of the page {shown['hold']:.0f} ms, idle page {idle['idle']:.0f} ms "
              f"(budget {HOLD_BUDGET_MS} ms: {'ok' if hold_ok else 'OVER'}); quick command meanwhile: {len(shown['rtts'])} calls, "
              f"longest {worst:.0f} ms (budget {QUICK_BUDGET_MS} ms: {'ok' if quick_ok else 'OVER'})")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
