#!/usr/bin/env python3
"""An hour of use, shortened: the real window with 8 real Claude Code sessions (the pinned one
under tests/claude, against the scripted model server) kept busy for SOAK_MINUTES (30): a
prompt to one session every few seconds, now and then a reply of thousands of lines (a flood),
and views opened and closed (the code view, the turns view, another console shown). The
resident and the private memory of the program and of its web process are sampled every
SAMPLE_S seconds; after the first SOAK_WARMUP_MINUTES (10) the slope of each is fitted by
least squares. Budget: each slope under 10 MB an hour. Also prints how many WARN lines of the
log repeat the same text (a warning for the same session and cause is written once).

    python3 bench/memory_soak.py [BUILD]
"""

import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
if len(sys.argv) > 1:
    os.environ["BT_BUILD"] = os.path.abspath(sys.argv[1])
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "stubs", "model-server"))
sys.path.insert(0, HERE)

from btdesktop import Desktop, missing_tools  # noqa: E402
from btharness import Sandbox  # noqa: E402
from btwindow import PAGE, Program, claude_on_path  # noqa: E402
from model_server import ModelServer, claude_program, text  # noqa: E402
from page_memory import name_of, tree  # noqa: E402
from test_turns import make_repo  # noqa: E402

SESSIONS = 8
MINUTES = float(os.environ.get("SOAK_MINUTES", "30"))
WARMUP = float(os.environ.get("SOAK_WARMUP_MINUTES", "10"))
SAMPLE_S = float(os.environ.get("SAMPLE_S", "30"))
PACE_S = 3.5  # one prompt this often, round the sessions
BUDGET_MB_H = 10.0
FLOOD = "\n".join(f"{i:5d} the function returns a value from the parser module, line {i} of a long answer" for i in range(3000))


def memory_kb(pid):
    """Resident and private (clean and dirty) memory of a process, in kB."""
    rss = private = 0
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith(("Private_Clean:", "Private_Dirty:")):
                    private += int(line.split()[1])
    except OSError:
        pass
    return rss, private


def slope_mb_h(points):
    """Least-squares slope of (seconds, kB) points, in MB an hour."""
    n = len(points)
    if n < 2:
        return 0.0
    mt = sum(t for t, _ in points) / n
    mv = sum(v for _, v in points) / n
    var = sum((t - mt) ** 2 for t, _ in points)
    if var == 0:
        return 0.0
    cov = sum((t - mt) * (v - mv) for t, v in points)
    return cov / var * 3600 / 1024


def processes(driver_pid):
    """The program's process and its web process (the main page's, the largest one)."""
    pids = tree(driver_pid)
    program = next((p for p in pids if name_of(p).startswith("brambletide")), None)
    webs = [p for p in pids if name_of(p).startswith("WebKitWebProces")]
    web = max(webs, key=lambda p: memory_kb(p)[0]) if webs else None
    return program, web


def repeated_warnings(log_text):
    lines = [re.sub(r"^\S+ \S+ ", "", line) for line in log_text.splitlines() if " WARN " in line[:40]]
    seen = {}
    for line in lines:
        seen[line] = seen.get(line, 0) + 1
    return sum(n - 1 for n in seen.values() if n > 1), max(seen.values(), default=0)


def main():
    missing = missing_tools()
    if missing:
        print("memory soak: skipped, missing " + ", ".join(missing))
        return 0
    if not claude_program():
        print("memory soak: skipped, Claude Code is not installed under tests/claude (npm ci)")
        return 0
    sandbox = Sandbox()
    model = ModelServer()
    desktop = None
    app = None
    try:
        folders = []
        for i in range(SESSIONS):
            folder = os.path.realpath(os.path.join(sandbox.home, "projects", f"p{i}"))
            make_repo(folder)
            folders.append(folder)
        claude_on_path(sandbox.home, folders)
        desktop = Desktop()
        app = Program(desktop, sandbox, model)
        app.wait("return document.body && document.body.dataset.ready", timeout=60)
        sids = [app.start_session(folder, f"s{i}", timeout=120) for i, folder in enumerate(folders)]
        program, web = processes(app.driver.proc.pid)
        samples = {("program", "rss"): [], ("program", "private"): [], ("web", "rss"): [], ("web", "private"): []}
        start = time.monotonic()
        end = start + MINUTES * 60
        next_sample = start
        prompts = floods = views = 0
        i = 0
        while time.monotonic() < end:
            now = time.monotonic()
            if now >= next_sample:
                for name, pid in (("program", program), ("web", web)):
                    rss, private = memory_kb(pid)
                    samples[(name, "rss")].append((now - start, rss))
                    samples[(name, "private")].append((now - start, private))
                next_sample += SAMPLE_S
            sid = sids[i % SESSIONS]
            record = app.record(sid) or {}
            if record.get("status") in ("idle", "done"):
                flood = i % 12 == 11
                if flood:
                    model.script(text(FLOOD))
                    floods += 1
                app.driver.invoke("session_write", {"id": sid, "data": f"tell me about step {i}\r"})
                prompts += 1
            if i % 5 == 4:
                # A view opened and closed: the code view of a session's folder, the turns of
                # another, then a console shown again.
                kind = (i // 5) % 3
                other = sids[(i + 3) % SESSIONS]
                if kind == 0:
                    app.run(PAGE + ".openCode(arguments[0]); return 1;", folders[(i + 3) % SESSIONS])
                elif kind == 1:
                    app.run("if (" + PAGE + ".openTurns) " + PAGE + ".openTurns(arguments[0]); return 1;", other)
                    time.sleep(1)
                    app.run("if (" + PAGE + ".turnView) " + PAGE + ".turnView.close(); return 1;")
                app.run(PAGE + ".select(arguments[0]); return 1;", other)
                views += 1
            i += 1
            time.sleep(max(0.0, PACE_S - (time.monotonic() - now)))
        over = False
        parts = []
        for (name, kind), points in samples.items():
            later = [(t, v) for t, v in points if t >= WARMUP * 60]
            s = slope_mb_h(later)
            ok = s < BUDGET_MB_H
            over = over or not ok
            first = points[0][1] / 1024 if points else 0
            last = points[-1][1] / 1024 if points else 0
            parts.append(f"{name} {kind} {first:.0f} -> {last:.0f} MB, {s:+.1f} MB/h {'ok' if ok else 'OVER'}")
        repeats, most = repeated_warnings(sandbox.log_text())
        print(f"memory soak: {SESSIONS} Claude Code sessions for {MINUTES:.0f} min ({prompts} prompts, {floods} floods, {views} views; "
              f"{len(model.conversation_requests())} replies), slopes after the first {WARMUP:.0f} min (budget under {BUDGET_MB_H:.0f} MB/h each): "
              + "; ".join(parts) + f"; WARN lines repeated {repeats} times (at most {most} of one text); load average {os.getloadavg()[0]:.1f}")
        return 1 if over else 0
    finally:
        if app:
            app.close()
        if desktop:
            desktop.close()
        model.close()
        sandbox.close()


if __name__ == "__main__":
    sys.exit(main())
