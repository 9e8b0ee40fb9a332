#!/usr/bin/env python3
"""How long `seq 1 2000000` (about 15 MB) takes in a console of the real window, shown and
hidden, against the same in a plain pseudo-terminal read as fast as it comes, measured in the
same run. The program times itself, so the figures are what the person's program meets.
Then the hidden console, its program just ended, is selected: the time until its screen shows
the program's last line.

Budgets: hidden at most 2x shown and at most 3x the plain pseudo-terminal; shown at most 4x the
plain pseudo-terminal; the hidden console's screen within 300 ms of its selection.

    python3 bench/console_speed.py [BUILD]
"""

import os
import pty
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if len(sys.argv) > 1:
    os.environ["BT_BUILD"] = os.path.abspath(sys.argv[1])
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from btdesktop import Desktop, Driver, missing_tools  # noqa: E402
from btharness import Sandbox  # noqa: E402

COUNT = 2000000
LAST = str(COUNT)
# In a folder holding .seq, the stand-in waits for a line, then times seq and writes the
# nanoseconds it took beside the folder; elsewhere it is a shell that reads on.
PROGRAM = f"""#!/bin/sh
if [ -e .seq ]; then
  read go
  start=$(date +%s%N)
  seq 1 {COUNT}
  end=$(date +%s%N)
  echo $((end - start)) > "../$(basename "$PWD").ns.tmp" && mv "../$(basename "$PWD").ns.tmp" "../$(basename "$PWD").ns"
fi
exec cat
"""

CREATE = "window.__bt_page.createSessions({folder: arguments[0], name: arguments[1]}); return 1;"
FOUND = "const r = window.__bt_page.P.state.sessions.find(s => s.name === arguments[0]); return r && r.id;"
LOADED = ("return document.readyState === 'complete' && !!window.__brambletide"
          " && !!(window.__bt_page && window.__bt_page.poller && window.__bt_page.poller.started)")
# arguments: session id, text. Selects the console and answers the milliseconds until a row of
# its screen reads the text exactly, checked every frame.
SHOWN_WITHIN = """
const [sid, text, done] = arguments;
const t0 = performance.now();
window.__bt_page.select(sid);
const look = () => {
  const c = window.__bt_page.P.consoles.get(sid);
  if (c) {
    const b = c.term.buffer.active;
    for (let y = b.baseY; y < b.baseY + c.term.rows; y++) {
      const l = b.getLine(y);
      if (l && l.translateToString(true).trim() === text) { done(performance.now() - t0); return; }
    }
  }
  if (performance.now() - t0 > 20000) { done(-1); return; }
  requestAnimationFrame(look);
};
look();
"""


def plain_pty_seconds(cwd):
    """seq in a plain pseudo-terminal, read as fast as it writes."""
    master, slave = pty.openpty()
    started = time.perf_counter()
    proc = subprocess.Popen(["seq", "1", str(COUNT)], stdin=slave, stdout=slave, stderr=slave,
                            start_new_session=True, cwd=cwd)
    os.close(slave)
    try:
        while True:
            try:
                if not os.read(master, 1 << 16):
                    break
            except OSError:
                break
    finally:
        proc.wait()
        os.close(master)
    return time.perf_counter() - started


def until(what, timeout, step=0.1):
    deadline = time.time() + timeout
    while True:
        value = what()
        if value or time.time() > deadline:
            return value
        time.sleep(step)


def main():
    missing = missing_tools()
    if missing:
        print("console speed: skipped, missing " + ", ".join(missing))
        return 0
    sandbox = Sandbox()
    bin_dir = os.path.join(sandbox.root, "bin")
    os.makedirs(bin_dir)
    with open(os.path.join(bin_dir, "claude"), "w") as f:
        f.write(PROGRAM)
    os.chmod(os.path.join(bin_dir, "claude"), 0o755)
    work = os.path.join(sandbox.root, "work")
    folders = {}
    for name in ("quiet", "shown", "hidden"):
        folders[name] = os.path.join(work, name)
        os.makedirs(folders[name])
        if name != "quiet":
            open(os.path.join(folders[name], ".seq"), "w").close()
    desktop = Desktop()
    driver = None
    try:
        plain = [plain_pty_seconds(work) for _ in range(3)]
        driver = Driver(desktop, sandbox, {"PATH": bin_dir + ":" + os.environ["PATH"]})
        driver.start()
        driver.wait_for(LOADED)
        ids = {}
        for name in ("quiet", "shown", "hidden"):
            driver.run(CREATE, folders[name], name)
            ids[name] = until(lambda: driver.run(FOUND, name), 60)
            if not ids[name]:
                print(f"console speed: the {name} console did not start")
                return 1

        def timed(name):
            path = os.path.join(work, name + ".ns")
            driver.invoke("session_write", {"id": ids[name], "data": "go\r"})
            if not until(lambda: os.path.exists(path), 300):
                raise RuntimeError(f"seq did not end in the {name} console")
            with open(path) as f:
                return int(f.read()) / 1e9

        driver.run("window.__bt_page.select(arguments[0]); return 1;", ids["shown"])
        time.sleep(1)
        shown = timed("shown")
        # The hidden one runs while the quiet one is on screen.
        driver.run("window.__bt_page.select(arguments[0]); return 1;", ids["quiet"])
        time.sleep(1)
        hidden = timed("hidden")
        screen_ms = driver.run_async(SHOWN_WITHIN, ids["hidden"], LAST, timeout=60)
    finally:
        if driver:
            driver.close()
        sandbox.close()
        desktop.close()
    reference = statistics.median(plain)
    load = os.getloadavg()[0]
    ok = lambda good: "ok" if good else "OVER"  # noqa: E731
    print(f"console speed: seq 1 {COUNT} in a hidden console {hidden:.2f} s, in the shown console {shown:.2f} s, "
          f"in a plain pseudo-terminal {reference:.2f} s (median of {len(plain)}); hidden/shown {hidden / shown:.2f} "
          f"(budget 2: {ok(hidden <= 2 * shown)}), hidden/plain {hidden / reference:.2f} (budget 3: "
          f"{ok(hidden <= 3 * reference)}); load average {load:.1f}")
    print(f"console speed: shown/plain {shown / reference:.2f} (budget 4: {ok(shown <= 4 * reference)})")
    print(f"console speed: the hidden console, selected as its program ends, shows its last line after "
          f"{screen_ms:.0f} ms (budget 300 ms: {ok(0 <= screen_ms <= 300)})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
