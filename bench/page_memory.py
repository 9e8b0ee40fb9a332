#!/usr/bin/env python3
"""Memory of the whole application with many full consoles, and the time to switch to a
hidden one. The real program runs under Xvfb, driven through WebKitGTK's WebDriver, with 20
consoles each running a stand-in claude that prints 10,000 lines. Prints the proportional set
size (Pss) of the program and its WebKit processes, without the stand-ins; the time from
selecting a hidden console to its first painted frame, going through 40 of them a quarter
second apart; and, staying on each of ten, the time to its whole scrollback being back. Then one of the 20, hidden, floods for a minute: the largest Pss seen meanwhile, and at its end.

Usage: python3 bench/page_memory.py [build-dir]"""

import os
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
if len(sys.argv) > 1:
    os.environ["BT_BUILD"] = os.path.abspath(sys.argv[1])
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from btdesktop import missing_tools  # noqa: E402
from btwindow import standin_window  # noqa: E402

CONSOLES = 20
LINES = 10000
PAGE = "window.__bt_page"


def children(pid):
    # The kernel's own list of each thread's children, where it keeps one; else every
    # process's parent, read from its stat file.
    try:
        out = []
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out += [int(c) for c in f.read().split()]
        return out
    except OSError:
        pass
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(entry))
    return out


def tree(pid):
    out = [pid]
    for c in children(pid):
        out += tree(c)
    return out


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def pss_kb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def application_pss(driver_pid, pids=None):
    """Pss by process of the program and its WebKit helpers (not the consoles' programs)."""
    parts = {}
    for pid in pids if pids is not None else tree(driver_pid):
        name = name_of(pid)
        if name.startswith("brambletide") or name.startswith("WebKit") and name not in ("WebKitWebDriver",):
            parts[f"{name}[{pid}]"] = pss_kb(pid)
    return parts


class Sampler:
    """The application's Pss every half second, on a thread of its own, so that what happens
    inside one long call (the 40 switches) is seen too."""

    def __init__(self, driver_pid, every=0.5):
        self.pid = driver_pid
        self.every = every
        self.samples = []  # (phase, total MB, by process)
        self.phase = None
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        pids, found = [], 0.0
        while not self.stopped.wait(self.every):
            phase = self.phase
            if phase is None:
                continue
            # The processes are found again every few seconds, not at every sample, so that
            # the sampling does not slow down the window whose switches it samples.
            if time.monotonic() - found > 5:
                pids, found = tree(self.pid), time.monotonic()
            now = application_pss(self.pid, pids)
            # By process name, summed: the consoles' keepers share the program's name.
            by_name = {}
            for k, v in now.items():
                by_name[k.split("[")[0]] = by_name.get(k.split("[")[0], 0) + v
            self.samples.append((phase, sum(now.values()) / 1024, {k: round(v / 1024) for k, v in by_name.items()}))

    def of(self, phase):
        return [s for s in self.samples if s[0] == phase]

    def stop(self):
        self.stopped.set()
        self.thread.join(5)


def main():
    missing = missing_tools()
    if missing:
        print("page memory: skipped, missing " + ", ".join(missing))
        return 0
    with standin_window(LINES) as (driver, project):
        names = [f"c{i:02d}" for i in range(CONSOLES)]
        for n in names:
            driver.run(PAGE + ".createSessions({folder: arguments[0], name: arguments[1]}); return 1;", project, n)
        # Every console holds its lines once the stand-in's last line has arrived in it.
        full = ("const P = " + PAGE + ".P; const ids = P.state.sessions.map(s => s.id);"
                "return ids.length === arguments[0] && ids.every(id => { const c = P.consoles.get(id); if (!c) return false;"
                " const b = c.term.buffer.active; for (let y = b.length - 1; y >= Math.max(0, b.length - 60); y--)"
                " { if (b.getLine(y).translateToString(true).includes('standin ready')) return true; } return false; });")
        deadline = time.time() + 600
        while not driver.run(full, CONSOLES):
            if time.time() > deadline:
                raise RuntimeError("the consoles did not fill in time")
            time.sleep(1)
        time.sleep(30)  # settled: the kept output folded, the web process quiet after the last writes
        parts = application_pss(driver.proc.pid)
        total = sum(parts.values()) / 1024
        web = sum(v for k, v in parts.items() if k.startswith("WebKitWebProces")) / 1024
        core = sum(v for k, v in parts.items() if k.startswith("brambletide")) / 1024

        sampler = Sampler(driver.proc.pid)
        ids = driver.run("return " + PAGE + ".P.state.sessions.map(s => s.id)")
        shown_js = ("const done = arguments[arguments.length - 1]; const t0 = performance.now();"
                    + PAGE + ".select(arguments[0]); let shown = null;"
                    "requestAnimationFrame(() => requestAnimationFrame(() => { shown = performance.now() - t0; }));"
                    "const c = " + PAGE + ".P.consoles.get(arguments[0]);")
        # A person going through the consoles one after another, a key press every 250 ms: the
        # first painted frame shows each one's screen and recent lines.
        sampler.phase = "switch"
        times = []
        for i in range(2 * CONSOLES):
            sid = ids[(i * 7) % len(ids)]
            began = time.monotonic()
            ms = driver.run_async(shown_js + "requestAnimationFrame(() => requestAnimationFrame(() =>"
                                  " done(shown === null ? performance.now() - t0 : shown)));", sid)
            times.append(ms)
            time.sleep(max(0.0, 0.25 - (time.monotonic() - began)))
        times.sort()
        # Then one console after another that the person stays on: a console kept small while
        # hidden has its whole scrollback back once c.ready settles.
        sampler.phase = "stay"
        whole = []
        for i in range(CONSOLES // 2):
            sid = ids[(i * 3 + 1) % len(ids)]
            ms = driver.run_async(shown_js + "Promise.resolve(c && c.ready).then(() => requestAnimationFrame(() =>"
                                  " requestAnimationFrame(() => done(performance.now() - t0))));", sid)
            whole.append(ms)
        whole.sort()

        # One console, hidden, floods for a minute; the active one stays on screen.
        active = driver.run("return " + PAGE + ".P.state.activeId")
        flooder = next(i for i in ids if i != active)
        sampler.phase = "flood"
        driver.invoke("session_write", {"id": flooder, "data": "FLOOD!"})
        time.sleep(60)
        sampler.stop()
        driver.invoke("session_kill", {"id": flooder})
        switching = sampler.of("switch")
        staying = sampler.of("stay")
        flood = sampler.of("flood")
        flooding = [s[1] for s in flood]
        flood_parts = [s[2] for s in flood]
        switch_peak = max(switching, key=lambda s: s[1]) if switching else ("switch", 0, {})
        stay_peak = max(staying, key=lambda s: s[1]) if staying else ("stay", 0, {})
        print(f"page memory: {CONSOLES} consoles x {LINES} lines: application Pss {total:.0f} MB "
              f"(core {core:.0f} MB, web process {web:.0f} MB); budget 400 MB: {'ok' if total < 400 else 'OVER'}")
        print(f"page memory: the same with one console flooding hidden for 60 s: application Pss at most "
              f"{max(flooding):.0f} MB over {len(flooding)} samples every 0.5 s, {flooding[-1]:.0f} MB at the end; budget 400 MB: "
              f"{'ok' if max(flooding) < 400 else 'OVER'} (load average {os.getloadavg()[0]:.1f}; by process at the "
              f"largest: {flood_parts[flooding.index(max(flooding))]})")
        print(f"page memory: the same during the {len(times)} switches: application Pss at most {switch_peak[1]:.0f} MB "
              f"over {len(switching)} samples every 0.5 s; budget 400 MB: {'ok' if switch_peak[1] < 400 else 'OVER'} "
              f"(by process at the largest: {switch_peak[2]})")
        print(f"page memory: the same while staying on {len(whole)} consoles until each has its whole scrollback: "
              f"application Pss at most {stay_peak[1]:.0f} MB over {len(staying)} samples every 0.5 s; budget 400 MB: "
              f"{'ok' if stay_peak[1] < 400 else 'OVER'} (by process at the largest: {stay_peak[2]})")
        worst = times[-1]
        print(f"console switch: median {statistics.median(times):.0f} ms, worst {worst:.0f} ms of {len(times)}; "
              f"budget 150 ms: {'ok' if worst < 150 else 'OVER'}; whole scrollback back: "
              f"median {statistics.median(whole):.0f} ms, worst {whole[-1]:.0f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
