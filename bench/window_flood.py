#!/usr/bin/env python3
"""A flooding console and the real window, under a private X server and D-Bus session bus.

One console runs a program that writes as fast as it can. Inside the main window's page, for a
few seconds, the page's own console poll (console_next, the only reader) drains the output and
a loop sends a quick command every 10 ms.
Printed: the quick command's round trip (median and 99th percentile) against its budget of
20 ms, and the window's drain rate against a direct read of a pseudo-terminal running the same
program in this process (budget: at least 0.5 of it).
Then a quiet console (the stand-in claude, which echoes what it reads) is shown while a hidden
one floods: a key's echo in the quiet console and the quick command, against the same measured
with no flood (budgets: p99 within 3x idle or 30 ms, and 3x idle or 20 ms, whichever is larger),
and the time from selecting the flooding console to its first painted frame (budget: 300 ms).

    python3 bench/window_flood.py [BUILD] [SECONDS]
"""

import os
import pty
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if len(sys.argv) > 1:
    os.environ["BT_BUILD"] = os.path.abspath(sys.argv[1])
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from btdesktop import Desktop, Driver, missing_tools  # noqa: E402
from btharness import Sandbox  # noqa: E402

LINE = "flood " + "0123456789abcdefghijklmnopqrstuvwxyz" * 2
STANDIN = os.path.join(HERE, "..", "tests", "stubs", "claude-standin", "claude")
# The program floods in a folder marked .standin-flood, and is the echoing stand-in elsewhere.
FLOOD = f"if [ -e .standin-flood ]; then exec yes '{LINE}'; fi\nexec '{os.path.abspath(STANDIN)}'\n"

LOADED = ("return document.readyState === 'complete' && !!window.__brambletide"
          " && !!(window.__bt_page && window.__bt_page.poller && window.__bt_page.poller.started)")

# arguments: session id, seconds. Answers {bytes, seconds, rtts, frames}. The page's own poll is
# the only reader of the console output: its hand-over to the consoles is wrapped to count the
# bytes of the flooding console, so the figure is what the page itself receives.
MEASURE = """
const [sid, seconds, done] = arguments;
const api = window.__brambletide;
const poller = window.__bt_page.poller;
const deliver = poller.deliver;
let bytes = 0, frames = 0, written = 0, running = true;
const rtts = [];
poller.deliver = (id, data) => {
  if (id !== sid) return deliver(id, data);
  bytes += data.byteLength; frames += 1;
  const n = data.byteLength;
  return Promise.resolve(deliver(id, data)).then(() => { if (running) written += n; });
};
const started = performance.now();
const quick = async () => {
  while (running) {
    const t = performance.now();
    await api.invoke('path_is_dir', {path: '/'});
    rtts.push(performance.now() - t);
    await new Promise(r => setTimeout(r, 10));
  }
};
const asked = quick();
setTimeout(async () => {
  running = false;
  const elapsed = (performance.now() - started) / 1000;
  poller.deliver = deliver;
  await asked;
  done({bytes, frames, written, seconds: elapsed, rtts});
}, seconds * 1000);
"""


# arguments: the quiet session's id, seconds. Answers {echoes, rtts}: each key's time from
# session_write to its echo being parsed in the quiet console, and the quick command's round trips.
ECHO = """
const [sid, seconds, done] = arguments;
const api = window.__brambletide;
const poller = window.__bt_page.poller;
const deliver = poller.deliver;
let seen = null;
poller.deliver = (id, data) => {
  const taken = deliver(id, data);
  if (id === sid && seen && new TextDecoder().decode(data).includes('got: 65')) {
    const tell = seen; seen = null;
    Promise.resolve(taken).then(() => tell());
  }
  return taken;
};
const echoes = [], rtts = [];
let running = true;
const pause = (ms) => new Promise(r => setTimeout(r, ms));
const echo = async () => {
  while (running) {
    const t = performance.now();
    const echoed = new Promise(r => { seen = r; });
    await api.invoke('session_write', {id: sid, data: 'e'});
    await Promise.race([echoed, pause(5000)]);
    echoes.push(performance.now() - t);
    await pause(20);
  }
};
const quick = async () => {
  while (running) {
    const t = performance.now();
    await api.invoke('path_is_dir', {path: '/'});
    rtts.push(performance.now() - t);
    await pause(10);
  }
};
const both = Promise.all([echo(), quick()]);
setTimeout(async () => {
  running = false;
  await both;
  poller.deliver = deliver;
  done({echoes, rtts});
}, seconds * 1000);
"""

# arguments: a session id. Answers the time from selecting it to its first painted frame.
DRAW = """
const [sid, done] = arguments;
const t0 = performance.now();
window.__bt_page.select(sid);
requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - t0)));
"""

CREATE = "window.__bt_page.createSessions({folder: arguments[0], name: arguments[1]}); return 1;"
FOUND = "const r = window.__bt_page.P.state.sessions.find(s => s.name === arguments[0]); return r && r.id;"
SHOWS = ("const c = window.__bt_page.P.consoles.get(arguments[0]); if (!c) return false;"
         "const b = c.term.buffer.active; for (let y = 0; y < b.length; y++)"
         " if (b.getLine(y).translateToString(true).includes(arguments[1])) return true; return false;")


def direct_pty_rate(bin_dir, seconds, cwd):
    """MB/s of the flood program read straight from a pseudo-terminal."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([os.path.join(bin_dir, "claude")], stdin=slave, stdout=slave, stderr=slave,
                            start_new_session=True, cwd=cwd)
    os.close(slave)
    total = 0
    started = time.perf_counter()
    try:
        while time.perf_counter() - started < seconds:
            total += len(os.read(master, 1 << 16))
    finally:
        proc.kill()
        proc.wait()
        os.close(master)
    return total / (time.perf_counter() - started) / 1e6


def until(driver, script, *args, timeout=60):
    deadline = time.time() + timeout
    while True:
        value = driver.run(script, *args)
        if value or time.time() > deadline:
            return value
        time.sleep(0.2)


def session(driver, folder, name):
    driver.run(CREATE, folder, name)
    return until(driver, FOUND, name)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def main():
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 6
    missing = missing_tools()
    if missing:
        print("window_flood: missing " + ", ".join(missing))
        return 1
    sandbox = Sandbox()
    bin_dir = os.path.join(sandbox.root, "bin")
    os.makedirs(bin_dir)
    with open(os.path.join(bin_dir, "claude"), "w") as f:
        f.write("#!/bin/sh\n" + FLOOD)
    os.chmod(os.path.join(bin_dir, "claude"), 0o755)
    desktop = Desktop()
    driver = None
    work = os.path.join(sandbox.root, "work")
    os.makedirs(work, exist_ok=True)
    open(os.path.join(work, ".standin-flood"), "w").close()
    quiet_folder = os.path.join(sandbox.root, "quiet")
    os.makedirs(quiet_folder, exist_ok=True)
    try:
        direct = direct_pty_rate(bin_dir, 3, work)
        driver = Driver(desktop, sandbox, {"PATH": bin_dir + ":" + os.environ["PATH"]})
        driver.start()
        driver.wait_for(LOADED)
        idle = driver.run_async(MEASURE, "none", 1, timeout=30)["rtts"]
        spawned = driver.invoke("session_spawn", {"id": "flood", "cwd": work, "args": [], "cols": 120, "rows": 40})
        if "err" in spawned:
            print("window_flood: the console did not start: " + spawned["err"])
            return 1
        got = driver.run_async(MEASURE, "flood", seconds, timeout=seconds + 30)
        driver.invoke("session_kill", {"id": "flood"})
        # The same with the console on screen: a session the page starts itself, whose output
        # its terminal writes (with the terminal's own flow control).
        shown_id = session(driver, work, "shown")
        shown = driver.run_async(MEASURE, shown_id, seconds, timeout=seconds + 30)
        driver.invoke("session_kill", {"id": shown_id})

        # A quiet console on screen, first alone, then while a hidden one floods.
        quiet = session(driver, quiet_folder, "quiet")
        if not quiet or not until(driver, SHOWS, quiet, "standin ready"):
            print("window_flood: the quiet console did not start")
            return 1
        calm = driver.run_async(ECHO, quiet, 3, timeout=60)
        flooder = session(driver, work, "flooder")
        driver.run("window.__bt_page.select(arguments[0]); return 1;", quiet)
        time.sleep(2)  # the flood fills the output queue
        loud = driver.run_async(ECHO, quiet, seconds, timeout=seconds + 60)
        draws = []
        for _ in range(5):
            driver.run("window.__bt_page.select(arguments[0]); return 1;", quiet)
            time.sleep(1)
            draws.append(driver.run_async(DRAW, flooder, timeout=60))
        driver.invoke("session_kill", {"id": flooder})
    finally:
        if driver:
            driver.close()
        sandbox.close()
        desktop.close()
    rate = got["bytes"] / got["seconds"] / 1e6
    rtts = got["rtts"]
    p99 = percentile(rtts, 99)
    ratio = rate / direct if direct else 0
    print(f"window flood: quick command round trip with one console flooding over {len(rtts)} calls: "
          f"median {percentile(rtts, 50):.1f} ms, p99 {p99:.1f} ms (budget < 20 ms: "
          f"{'ok' if p99 < 20 else 'OVER'}; idle median {percentile(idle, 50):.1f} ms)")
    print(f"window flood: drain rate {rate:.1f} MB/s against a direct pseudo-terminal read of {direct:.1f} MB/s: "
          f"ratio {ratio:.2f} (budget >= 0.5: {'ok' if ratio >= 0.5 else 'UNDER'}; "
          f"{got['frames']} chunks, load average {os.getloadavg()[0]:.1f})")
    seconds_shown = shown["seconds"]
    p99_shown = percentile(shown["rtts"], 99)
    print(f"window flood, console on screen: quick command median {percentile(shown['rtts'], 50):.1f} ms, "
          f"p99 {p99_shown:.1f} ms (budget < 20 ms: {'ok' if p99_shown < 20 else 'OVER'}); the page received "
          f"{shown['bytes'] / seconds_shown / 1e6:.1f} MB/s, its terminal wrote {shown['written'] / seconds_shown / 1e6:.1f} MB/s "
          f"(load average {os.getloadavg()[0]:.1f})")
    echo_idle, echo_busy = percentile(calm["echoes"], 99), percentile(loud["echoes"], 99)
    echo_budget = max(3 * echo_idle, 30)
    print(f"window flood, quiet console shown while another floods: typed echo p99 {echo_busy:.1f} ms "
          f"(median {percentile(loud['echoes'], 50):.1f} ms, {len(loud['echoes'])} keys) against idle p99 {echo_idle:.1f} ms: "
          f"budget {echo_budget:.0f} ms: {'ok' if echo_busy <= echo_budget else 'OVER'}")
    quick_idle, quick_busy = percentile(calm["rtts"], 99), percentile(loud["rtts"], 99)
    quick_budget = max(3 * quick_idle, 20)
    print(f"window flood, quiet console shown while another floods: quick command p99 {quick_busy:.1f} ms "
          f"(median {percentile(loud['rtts'], 50):.1f} ms, max {max(loud['rtts']):.1f} ms) against idle p99 {quick_idle:.1f} ms: "
          f"budget {quick_budget:.0f} ms: {'ok' if quick_busy <= quick_budget else 'OVER'}")
    print(f"window flood: selecting the flooding console to its first painted frame: median "
          f"{percentile(draws, 50):.0f} ms, worst {max(draws):.0f} ms of {len(draws)} (budget 300 ms: "
          f"{'ok' if max(draws) <= 300 else 'OVER'}; load average {os.getloadavg()[0]:.1f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
