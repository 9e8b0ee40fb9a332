#!/usr/bin/env python3
"""A 1 MB paste into a console of the real window, the way a person pastes: the text on the X
clipboard (xclip), Ctrl+V pressed with xdotool into the focused window. Measured: the time until
the program in the console has read every byte, against the same bytes written into a plain
pseudo-terminal read by the same program in the same run; and the page's longest hold (the
longest time its thread took no turn) from the key press until a second after the program had
it all.

Budget: no hold over 100 ms.

    python3 bench/console_paste.py [BUILD]
"""

import os
import pty
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if len(sys.argv) > 1:
    os.environ["BT_BUILD"] = os.path.abspath(sys.argv[1])
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from btdesktop import Desktop, Driver, missing_tools  # noqa: E402
from btharness import Sandbox  # noqa: E402
from xwindows import XDisplay  # noqa: E402

LINE = "0123456789 the quick brown fox jumps over the lazy dog, pasted in one go; padded to a line\n"
TEXT = LINE * (1048576 // len(LINE))
SIZE = len(TEXT)
# Reads SIZE bytes raw (as a full-screen program does, no echo), then writes the nanoseconds
# since its first byte beside its folder, and reads on.
READER = f"""import os, sys, time, termios, tty
try:
    tty.setraw(0)
except termios.error:
    pass
os.write(1, b"reader ready\\r\\n")
n, first = 0, None
while n < {SIZE}:
    d = os.read(0, 65536)
    if not d:
        break
    if first is None:
        first = time.monotonic_ns()
    n += len(d)
out = sys.argv[1]
with open(out + ".tmp", "w") as f:
    f.write(str(time.monotonic_ns() - first))
os.rename(out + ".tmp", out)
os.write(1, b"reader done\\r\\n")
while os.read(0, 65536):
    pass
"""
PROGRAM = """#!/bin/sh
exec python3 "$(dirname "$0")/reader.py" "../$(basename "$PWD").ns"
"""

CREATE = "window.__bt_page.createSessions({folder: arguments[0], name: arguments[1]}); return 1;"
FOUND = "const r = window.__bt_page.P.state.sessions.find(s => s.name === arguments[0]); return r && r.id;"
LOADED = ("return document.readyState === 'complete' && !!window.__brambletide"
          " && !!(window.__bt_page && window.__bt_page.poller && window.__bt_page.poller.started)")
SHOWS = ("const c = window.__bt_page.P.consoles.get(arguments[0]); if (!c) return false;"
         "const b = c.term.buffer.active; for (let y = 0; y < b.length; y++)"
         " if (b.getLine(y).translateToString(true).includes(arguments[1])) return true; return false;")
# The page's thread takes a turn every millisecond it can; the longest gap between two is a hold.
HEARTBEAT = """
const h = window.__hold = { max: 0, last: performance.now(), on: true };
const tick = () => { const t = performance.now(); h.max = Math.max(h.max, t - h.last); h.last = t; if (h.on) setTimeout(tick, 1); };
setTimeout(tick, 1);
return 1;
"""


def plain_pty_seconds(folder, reader):
    """The same bytes written into a plain pseudo-terminal as fast as it takes them."""
    out = folder + ".ns"
    master, slave = pty.openpty()
    proc = subprocess.Popen([sys.executable, reader, out], stdin=slave, stdout=slave, stderr=slave,
                            start_new_session=True)
    os.close(slave)
    try:
        got = b""
        while b"reader ready" not in got:
            got += os.read(master, 4096)
        data = TEXT.replace("\n", "\r").encode()
        for at in range(0, len(data), 4096):
            os.write(master, data[at:at + 4096])
        while not os.path.exists(out):
            time.sleep(0.01)
        with open(out) as f:
            ns = int(f.read())
        os.remove(out)
        return ns / 1e9
    finally:
        proc.kill()
        proc.wait()
        os.close(master)


def until(what, timeout, step=0.05):
    deadline = time.time() + timeout
    while True:
        value = what()
        if value or time.time() > deadline:
            return value
        time.sleep(step)


def main():
    missing = missing_tools() + [t for t in ("xdotool", "xclip") if shutil.which(t) is None]
    if missing:
        print("console paste: skipped, missing " + ", ".join(missing))
        return 0
    sandbox = Sandbox()
    bin_dir = os.path.join(sandbox.root, "bin")
    os.makedirs(bin_dir)
    reader = os.path.join(bin_dir, "reader.py")
    with open(reader, "w") as f:
        f.write(READER)
    with open(os.path.join(bin_dir, "claude"), "w") as f:
        f.write(PROGRAM)
    os.chmod(os.path.join(bin_dir, "claude"), 0o755)
    work = os.path.join(sandbox.root, "work")
    folder = os.path.join(work, "paste")
    os.makedirs(folder)
    desktop = Desktop()
    env = dict(os.environ, DISPLAY=desktop.env["DISPLAY"])
    driver = clip = None
    try:
        plain = plain_pty_seconds(os.path.join(work, "plain"), reader)
        driver = Driver(desktop, sandbox, {"PATH": bin_dir + ":" + os.environ["PATH"]})
        driver.start()
        driver.wait_for(LOADED)
        driver.run(CREATE, folder, "paste")
        sid = until(lambda: driver.run(FOUND, "paste"), 60)
        if not sid or not until(lambda: driver.run(SHOWS, sid, "reader ready"), 60):
            print("console paste: the console did not start")
            return 1
        clip = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard"], env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        clip.stdin.write(TEXT.encode())
        clip.stdin.close()
        until(lambda: len(subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=env,
                                         capture_output=True).stdout) == SIZE, 20)
        x = XDisplay(desktop.env["DISPLAY"])
        try:
            window = x.find("Brambletide")
        finally:
            x.close()
        subprocess.run(["xdotool", "windowfocus", "--sync", str(window)], env=env, check=True, timeout=30)
        driver.run("window.__bt_page.select(arguments[0]); window.__bt_page.P.consoles.get(arguments[0]).focus(); return 1;", sid)
        until(lambda: driver.run("return document.hasFocus()"), 10)
        driver.run(HEARTBEAT)
        pressed = time.monotonic()
        subprocess.run(["xdotool", "key", "ctrl+v"], env=env, check=True, timeout=30)
        out = os.path.join(work, "paste.ns")
        if not until(lambda: os.path.exists(out), 120):
            print("console paste: the program did not get the whole paste")
            return 1
        arrived = time.monotonic() - pressed
        with open(out) as f:
            spread = int(f.read()) / 1e9
        time.sleep(1)
        hold = driver.run("window.__hold.on = false; return window.__hold.max;")
    finally:
        if clip:
            clip.terminate()
            clip.wait()
        if driver:
            driver.close()
        sandbox.close()
        desktop.close()
    load = os.getloadavg()[0]
    ok = "ok" if hold <= 100 else "OVER"
    print(f"console paste: 1 MB pasted with Ctrl+V is all at the program {arrived:.2f} s after the key, its bytes "
          f"arriving over {spread:.2f} s ({plain:.2f} s written into a plain pseudo-terminal); the page's longest "
          f"hold {hold:.0f} ms (budget 100 ms: {ok}); load average {load:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
