#!/usr/bin/env python3
"""Idle: the real program under Xvfb, driven through WebKitGTK's WebDriver, with 10 quiet
consoles (a stand-in claude that prints a few lines and waits) and the window without the
keyboard focus. Over 60 s, counts the wake-ups (context switches of every thread) and the CPU
time of the program and its WebKit processes, the consoles' programs left out. Budget: at most
10 wake-ups a second and 0.3% of a core.

    python3 bench/idle.py [BUILD] [SECONDS]
"""

import ctypes
import ctypes.util
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
if len(sys.argv) > 1:
    os.environ["BT_BUILD"] = os.path.abspath(sys.argv[1])
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, HERE)

from btdesktop import missing_tools  # noqa: E402
from btwindow import standin_window  # noqa: E402
from page_memory import name_of, tree  # noqa: E402

CONSOLES = 10
PAGE = "window.__bt_page"
TICK = os.sysconf("SC_CLK_TCK")


def ours(pids):
    return [p for p in pids if name_of(p).startswith("brambletide") or
            (name_of(p).startswith("WebKit") and name_of(p) != "WebKitWebDriver")]


def focus_nowhere(display):
    """Takes the keyboard focus from every window of the X server, as another program's window
    taking it would: the program's window is told it lost the focus."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise RuntimeError("no X display " + display)
    x11.XSetInputFocus(dpy, 0, 0, 0)  # None, RevertToNone, CurrentTime
    x11.XSync(dpy, 0)
    x11.XCloseDisplay(dpy)


def counters(pids):
    """Context switches by thread, and CPU seconds by process."""
    switches, cpu = {}, {}
    for pid in pids:
        try:
            for task in os.listdir(f"/proc/{pid}/task"):
                n = 0
                with open(f"/proc/{pid}/task/{task}/status") as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                            n += int(line.split()[1])
                switches[(pid, task)] = n
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            cpu[pid] = (int(fields[11]) + int(fields[12])) / TICK
        except (OSError, ValueError, IndexError):
            continue
    return switches, cpu


def main():
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60
    missing = missing_tools()
    if missing:
        print("idle: skipped, missing " + ", ".join(missing))
        return 0
    with standin_window(20) as (driver, project):
        for i in range(CONSOLES):
            driver.run(PAGE + ".createSessions({folder: arguments[0], name: arguments[1]}); return 1;", project, f"q{i:02d}")
        driver.wait_for("const P = " + PAGE + ".P; return P.state.sessions.length === arguments[0] && P.state.sessions.every(s => {"
                        " const c = P.consoles.get(s.id); if (!c) return false; const b = c.term.buffer.active;"
                        " for (let y = b.length - 1; y >= 0; y--) if (b.getLine(y).translateToString(true).includes('standin ready'))"
                        " return true; return false; });".replace("arguments[0]", str(CONSOLES)), timeout=120)
        focused = driver.run("return document.hasFocus()")
        focus_nowhere(driver.env["DISPLAY"])
        driver.wait_for("return !document.hasFocus()", timeout=20)
        blinking = driver.run("const P = " + PAGE + ".P; return [...P.consoles.values()].filter(c => c.term.options.cursorBlink).length")
        time.sleep(10)  # settled: the consoles' last writes parsed, kept output folded
        pids = ours(tree(driver.proc.pid))
        s0, c0 = counters(pids)
        t0 = time.monotonic()
        time.sleep(seconds)
        s1, c1 = counters(pids)
        elapsed = time.monotonic() - t0
        # A thread that began meanwhile counts whole; one that ended, what it did before it ended
        # is lost (the process's own total does not keep it either).
        wakes = sum(n - s0.get(k, 0) for k, n in s1.items()) / elapsed
        by_process = {}
        for pid, t in c1.items():
            name = name_of(pid)
            by_process[name] = by_process.get(name, 0) + (t - c0.get(pid, 0)) / elapsed * 100
        cpu = sum(by_process.values())
        ok = wakes <= 10 and cpu <= 0.3
        print(f"idle: {CONSOLES} quiet consoles, window without the focus, {elapsed:.0f} s: {wakes:.1f} wake-ups a second, "
              f"{cpu:.2f}% of a core over {len(pids)} processes (focused before: {focused}; consoles blinking: {blinking}; budget 10 a second and 0.3%: {'ok' if ok else 'OVER'}; "
              f"by process {', '.join(f'{k} {v:.2f}%' for k, v in sorted(by_process.items()))}; load average {os.getloadavg()[0]:.1f})")
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
