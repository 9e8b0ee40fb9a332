#!/usr/bin/env python3
"""A 3 MB Markdown file opened in the document view of the real window, under a private X server
and D-Bus bus. Printed: the time from asking the view to open the file to its first heading on
the page (budget: 3 s), the time until its last heading is in the view's outline, and the core's own time to
render the same file (docs_render asked by itself, timed in the page). From the open until the
view has been scrolled to the document's end: the longest gap between two frames the page
drew, against the longest before the open (budget: 100 ms), and how much the web process
grew, sampled every 0.25 s (budget: 200 MB).

    python3 bench/docs_large.py [BUILD]
"""

import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if len(sys.argv) > 1:
    os.environ["BT_BUILD"] = os.path.abspath(sys.argv[1])
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from btdesktop import Desktop, Driver, missing_tools  # noqa: E402
from btharness import Sandbox  # noqa: E402

SIZE = 3 * 1000 * 1000
BUDGET_MS = 3000
PAGE = "window.__bt_page"

RENDER = """
const [root, done] = arguments;
const t = performance.now();
window.__brambletide.invoke('docs_render', { root, path: 'big.md' }).then(
  (d) => done({ ms: performance.now() - t, bytes: d.html.length }), (e) => done({ error: String(e) }));
"""

# The longest gap between frames over a second with nothing happening, for reference.
IDLE_GAP = """
const done = arguments[arguments.length - 1];
let last = performance.now(), gap = 0;
const t0 = last;
function frame(t) {
  gap = Math.max(gap, t - last); last = t;
  if (t - t0 < 1000) requestAnimationFrame(frame); else done(gap);
}
requestAnimationFrame(frame);
"""

OPEN = """
const [root, last, done] = arguments;
const t0 = performance.now();
let first = 0, prev = t0, gap = 0, ended = false;
function frames(t) {
  gap = Math.max(gap, t - prev); prev = t;
  if (!ended) requestAnimationFrame(frames);
}
requestAnimationFrame(frames);
const view = window.__bt_page.docView;
view.open(root, 'big.md');
const twoFrames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
async function toTheEnd(body, id) {
  // The end of the document, scrolled to and drawn: the view keeps only what is near the view
  // laid out, so the end's height is known once it is drawn, and it may take a scroll or two.
  let r = null, seen = false;
  for (let i = 0; i < 5 && !seen; i++) {
    body.scrollTop = body.scrollHeight;
    await twoFrames();
    const head = document.getElementById(id);
    if (!head) continue;
    r = head.getBoundingClientRect();
    const box = body.getBoundingClientRect();
    seen = r.bottom > box.top && r.top < box.bottom;
  }
  return seen;
}
function look() {
  const body = document.querySelector('#docview .docbody');
  if (!first && body && body.querySelector('h2')) first = performance.now() - t0;
  const heads = view.outline || [];
  if (heads.length && heads[heads.length - 1].text === last) {
    const laid = performance.now() - t0;
    toTheEnd(body, heads[heads.length - 1].id).then((seen) => {
      ended = true;
      done({ first, ms: laid, end: performance.now() - t0, gap, heads: heads.length, seen });
    });
    return;
  }
  if (performance.now() - t0 > 120000) { ended = true; done({ error: 'the document never showed' }); return; }
  requestAnimationFrame(look);
}
requestAnimationFrame(look);
"""


def tree(pid):
    out = [pid]
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        out += tree(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    return out


def web_pss_mb(driver_pid):
    """Pss of the window's web processes, in MB."""
    total = 0
    for pid in tree(driver_pid):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if not f.read().startswith("WebKitWebProces"):
                    continue
            with open(f"/proc/{pid}/smaps_rollup") as f:
                total += next(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except (OSError, StopIteration):
            pass
    return total / 1024


def document():
    parts, size, i = [], 0, 0
    while size < SIZE:
        part = (f"## Section {i}\n\nA paragraph with *emphasis*, **strong text**, `code` and a [link](https://example.org/{i}) "
                f"that goes on for a while so that the line wraps in the view, as prose does.\n\n"
                f"- an item\n- another item with `code`\n  1. nested\n  2. list\n\n"
                f"| name | value |\n|------|------:|\n| row {i} | {i * 7} |\n| next | {i * 3} |\n\n"
                f"```python\ndef f{i}(x):\n    return x * {i}\n```\n\n> A quoted line of section {i}.\n\n")
        parts.append(part)
        size += len(part)
        i += 1
    return "".join(parts), f"Section {i - 1}"


def main():
    missing = missing_tools()
    if missing:
        print("docs large: missing " + ", ".join(missing))
        return 1
    sandbox = Sandbox()
    folder = os.path.join(sandbox.root, "notes")
    os.makedirs(folder)
    text, last = document()
    with open(os.path.join(folder, "big.md"), "w") as f:
        f.write(text)
    desktop = Desktop()
    driver = None
    try:
        driver = Driver(desktop, sandbox, {})
        driver.start()
        driver.wait_for("return document.body && document.body.dataset.ready", timeout=60)
        driver.s("POST", "/window/rect", {"width": 1320, "height": 840})
        driver.s("POST", "/timeouts", {"script": 170000})
        core = driver.run_async(RENDER, folder, timeout=180)
        idle_gap = driver.run_async(IDLE_GAP, timeout=60)
        before = web_pss_mb(driver.proc.pid)
        samples = []
        stop = threading.Event()

        def sample():
            while not stop.wait(0.25):
                samples.append(web_pss_mb(driver.proc.pid))

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        try:
            shown = driver.run_async(OPEN, folder, last, timeout=180)
        finally:
            stop.set()
            sampler.join(5)
        samples.append(web_pss_mb(driver.proc.pid))
    finally:
        if driver:
            driver.close()
        sandbox.close()
        desktop.close()
    if core.get("error") or shown.get("error"):
        print(f"docs large: {core.get('error') or shown.get('error')} (budget: OVER)")
        return 1
    ok = shown["first"] <= BUDGET_MS
    print(f"docs large: a {len(text) / 1e6:.1f} MB Markdown file ({shown['heads']:,} sections) on screen {shown['first']:.0f} ms after "
          f"it was asked for (budget {BUDGET_MS} ms: {'ok' if ok else 'OVER'}), all of it laid out after {shown['ms']:.0f} ms; "
          f"the core's render alone {core['ms']:.0f} ms")
    gap_ok = shown["gap"] <= 100 and shown["seen"]
    print(f"docs large: from the open until its end is scrolled to ({shown['end']:.0f} ms), the longest frame gap "
          f"{shown['gap']:.0f} ms against {idle_gap:.0f} ms idle (budget 100 ms: {'ok' if gap_ok else 'OVER'}"
          f"{'' if shown['seen'] else ', the end was not on screen'})")
    growth = max(samples) - before
    print(f"docs large: the web process grew {growth:.0f} MB at most ({before:.0f} MB before the open, {samples[-1]:.0f} MB at its "
          f"end, {len(samples)} samples; budget 200 MB: {'ok' if growth < 200 else 'OVER'})")
    return 0 if ok and gap_ok and growth < 200 else 1


if __name__ == "__main__":
    sys.exit(main())
