#!/usr/bin/env python3
"""Go to file over 100,000 files in the real window, under a private X server and D-Bus bus.

A repository of 100,000 files. The code viewer opens on it and a person types "coremodelindex"
into go to file, a key every 120 ms: the first key reads the file list, every key lists the best
matches. Measured in the page: its thread's longest hold (the longest time a timer due every
4 ms waited past its time) while the list arrives and is taken in (from the first key to its
matches on screen) and over the keys after it. Beside them, in the same run: the page left idle,
and the same keys typed into the same box while it lists nothing (find in files, which waits for
typing to stop), the hold of a key's own echo. Budget: no hold over 50 ms.

    python3 bench/go_to_file_window.py [BUILD] [FILES]
"""

import os
import random
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if len(sys.argv) > 1:
    os.environ["BT_BUILD"] = os.path.abspath(sys.argv[1])
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from btdesktop import Desktop, Driver, missing_tools  # noqa: E402
from btharness import Sandbox  # noqa: E402

FILES = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
HOLD_BUDGET_MS = 50
TYPED = "coremodelindex"
KEY_MS = 120
WORDS = ["src", "lib", "core", "test", "model", "view", "index", "main", "util", "data", "page", "shell"]

# A timer due every 4 ms for `seconds`, or until stop() is called: answers the gaps past its time
# with when each ended, so a phase's longest hold can be read from them.
WATCH = """
window.__bench_watch = (() => {
  const gaps = [];
  let on = true;
  let last = performance.now();
  const tick = () => {
    const now = performance.now();
    gaps.push([now, now - last - 4]);
    last = now;
    if (on) setTimeout(tick, 4);
  };
  setTimeout(tick, 4);
  return { stop: () => { on = false; return gaps; },
           longest: (from, to) => gaps.filter(([t, g]) => t > from && t - g <= to).reduce((m, [, g]) => Math.max(m, g), 0) };
})();
return 1;
"""

# The page left alone for a second and a half: the first reference.
IDLE = """
const done = arguments[arguments.length - 1];
const t0 = performance.now();
setTimeout(() => done({ idle: window.__bench_watch.longest(t0, performance.now()) }), 1500);
"""

# The same keys typed into the same box with find in files on, which lists nothing until typing
# stops: what a key's own echo holds the page (the second reference).
ECHO = """
const [typed, every, done] = arguments;
const view = window.__bt_page.codeView;
const q = document.getElementById('cvQuery');
view.query.value = '';
view.setTextMode(true);
q.focus();
let n = 0;
let t0 = 0;
const key = () => {
  if (!t0) t0 = performance.now();
  n += 1;
  q.value = typed.slice(0, n);
  q.dispatchEvent(new Event('input'));
  if (n < typed.length) { setTimeout(key, every); return; }
  setTimeout(() => done({ echo: window.__bench_watch.longest(t0, performance.now()) }), 100);
};
setTimeout(key, 300);
"""

# Types the query a key at a time; answers the phases' longest holds and the matches shown.
TYPE = """
const [typed, every, done] = arguments;
const view = window.__bt_page.codeView;
const q = document.getElementById('cvQuery');
const rows = () => [...view.tree.querySelectorAll('.cvrow')];
const shows = (text) => view.found && view.goFiles.last && view.goFiles.last.q === text && view.query.value === text;
q.focus();
const t0 = performance.now();
let listed = null;
let n = 0;
// The first key reads the list; the rest are typed once its matches show, as a person would.
const key = () => {
  n += 1;
  q.value = typed.slice(0, n);
  q.dispatchEvent(new Event('input'));
  if (n > 1 && n < typed.length) setTimeout(key, every);
};
key();
const look = () => {
  if (listed === null && shows(typed.slice(0, 1))) { listed = performance.now(); setTimeout(key, every); }
  if (n === typed.length && shows(typed)) {
    const end = performance.now();
    setTimeout(() => {
      const w = window.__bench_watch;
      done({ arrival: w.longest(t0, listed), keys: w.longest(listed, end), listMs: listed - t0, allMs: end - listed,
             first: rows()[0]?.dataset.path, count: rows().length });
    }, 100);
    return;
  }
  if (performance.now() - t0 > 60000) { done({ error: 'the matches never showed: ' + JSON.stringify({ q: view.goFiles.last && view.goFiles.last.q, found: view.found, value: q.value, text: view.textMode }) }); return; }
  setTimeout(look, 2);
};
look();
"""


def make_repo(env, path):
    os.makedirs(path)
    pick = random.Random(12345)
    made = set()
    for i in range(FILES):
        depth = pick.randint(1, 4)
        folder = os.path.join(path, *[pick.choice(WORDS) for _ in range(depth)])
        if folder not in made:
            os.makedirs(folder, exist_ok=True)
            made.add(folder)
        os.close(os.open(os.path.join(folder, f"file{i}.js"), os.O_CREAT | os.O_WRONLY, 0o644))
    run = lambda *a: subprocess.run(a, cwd=path, env=env, check=True, capture_output=True)  # noqa: E731
    run("git", "init", "-q", "-b", "main")
    run("git", "add", "-A")
    run("git", "-c", "user.name=Bench", "-c", "user.email=b@example.com", "commit", "-q", "-m", "many files")


def main():
    missing = missing_tools()
    if missing:
        print("go to file in the window: missing " + ", ".join(missing))
        return 1
    sandbox = Sandbox()
    env = sandbox.env(GIT_CONFIG_NOSYSTEM="1")
    repo = os.path.join(sandbox.root, "work", "many")
    desktop = Desktop()
    driver = None
    try:
        make_repo(env, repo)
        driver = Driver(desktop, sandbox, {})
        driver.start()
        driver.wait_for("return document.body && document.body.dataset.ready", timeout=60)
        driver.s("POST", "/window/rect", {"width": 1320, "height": 840})
        driver.s("POST", "/timeouts", {"script": 170000})
        driver.run(WATCH)
        driver.run("window.__bt_page.openCode({path: arguments[0], name: 'many'}); return 1;", repo)
        driver.wait_for("const s = document.querySelector('#codeview .cvsummary'); return s && /files/.test(s.textContent) && 1", timeout=60)
        time.sleep(1)  # the viewer's own first drawing settles before the idle reference
        idle = driver.run_async(IDLE, timeout=30)
        shown = driver.run_async(TYPE, TYPED, KEY_MS, timeout=180)
        echo = driver.run_async(ECHO, TYPED, KEY_MS, timeout=60)
    finally:
        if driver:
            driver.close()
        sandbox.close()
        desktop.close()
    if shown.get("error"):
        print(f"go to file in the window: {shown['error']} (budget: OVER)")
        return 1
    worst = max(shown["arrival"], shown["keys"])
    ok = worst <= HOLD_BUDGET_MS and shown["count"] > 0
    print(f"go to file in the window over {FILES:,} files: longest hold of the page {shown['arrival']:.0f} ms while the list "
          f"arrived ({shown['listMs']:.0f} ms to the first matches), {shown['keys']:.0f} ms over the next {len(TYPED) - 1} keys "
          f"(a key every {KEY_MS} ms, the last shown {shown['allMs']:.0f} ms after the first's), idle page {idle['idle']:.0f} ms, the same keys with nothing listed {echo['echo']:.0f} ms; "
          f"first match {shown['first']} of {shown['count']} (budget {HOLD_BUDGET_MS} ms: {'ok' if ok else 'OVER'})")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
