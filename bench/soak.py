#!/usr/bin/env python3
"""Memory over a long use of the real window: the program under Xvfb, driven through WebKitGTK's
WebDriver, with 8 consoles each running the real Claude Code (tests/claude) against the scripted
model server, used the whole time as a person at a desk would: a prompt every few seconds typed
into one console after another (about 16 a minute, a third of them answered after a shell tool
call), now and then a reply of several hundred lines (a flood, about one a minute) and a view
opened and closed again (git log, code, changes, details, a side panel: about three a minute).
The anonymous memory (with its swap), the Pss and the private memory of each process of the
program (the core, each console's keeper, each WebKit process) are sampled every 10 s; after the
warm-up, a straight line fitted to each one's anonymous memory gives its growth in MB an hour.
That is the memory the process itself made: Pss and private memory also count the pages of the
libraries it maps, which move when any other program maps the same libraries or lets them go. Budget: each process grows less than 10 MB an hour
after the first 10 minutes of a 30-minute run.

    python3 bench/soak.py [BUILD]

BT_SOAK_MINUTES sets the length of the run (30); BT_SOAK_WARMUP the minutes left out before the
fit (10, or a third of a shorter run); BT_SOAK_SESSIONS the number of consoles (8); BT_SOAK_LOG a
file that gets each sample as a line of JSON while the run goes on."""

import json
import os
import random
import re
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
if len(sys.argv) > 1:
    os.environ["BT_BUILD"] = os.path.abspath(sys.argv[1])
# What the window tests watch of the page's traffic is no part of a person's program.
os.environ["BT_CONTRACT_CHECK"] = "0"
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "stubs", "model-server"))
sys.path.insert(0, HERE)

from btdesktop import Desktop, missing_tools  # noqa: E402
from btharness import Sandbox  # noqa: E402
from btwindow import ENTER, PAGE, Program, claude_on_path  # noqa: E402
from model_server import ModelServer, claude_program, text, tool_use  # noqa: E402
from page_memory import name_of, tree  # noqa: E402
from test_turns import make_repo  # noqa: E402

BUDGET_MB_H = 10
SAMPLE_S = 10
# A person's pace: the hour the budget is about held 819 prompts, 67 floods and 162 views in
# 50 minutes, about one of them every 2.9 s.
STEP_S = 2.9

# Whether a console's last 400 lines hold a word (Claude Code draws its replies with cursor
# moves between words, so one word is what can be looked for).
SHOWS = ("const c = " + PAGE + ".P.consoles.get(arguments[0]); if (!c) return false;"
         "const b = c.term.buffer.active;"
         "for (let y = b.length - 1; y >= Math.max(0, b.length - 400); y--)"
         " if (b.getLine(y).translateToString(true).includes(arguments[1])) return true;"
         "return false;")

# What the page holds, for telling where growth comes from when a line is over.
PAGE_STATS = ("const P = " + PAGE + ".P; let lines = 0;"
              "for (const c of P.consoles.values()) lines += c.term.buffer.active.length + c.term.buffer.normal.length;"
              "const where = {}; for (const n of document.getElementsByTagName('*')) {"
              " const a = n.parentElement && n.parentElement.closest('[id]'); const k = a ? a.id : '-'; where[k] = (where[k] || 0) + 1; }"
              "return {nodes: document.getElementsByTagName('*').length, where, consoles: P.consoles.size, lines,"
              " facts: P.facts.size, lastReply: P.lastReply.size, noticed: P.noticed.size, past: P.past.length,"
              " sessions: P.state.sessions.length};")

VIEWS = [
    ("gitview", PAGE + ".openLog(arguments[0])"),
    ("codeview", PAGE + ".openCode(arguments[0])"),
    ("turnview", PAGE + ".select(arguments[1]); " + PAGE + ".runAction('changes')"),
    (None, PAGE + ".select(arguments[1]); " + PAGE + ".runAction('details')"),
    (None, PAGE + ".runAction('panel-usage')"),
    (None, PAGE + ".runAction('panel-git')"),
    (None, PAGE + ".runAction('panel-search')"),
]


def minutes(name, default):
    value = os.environ.get(name)
    return float(value) if value else default


def markdown_reply(n, lines):
    """A reply in the shape a model writes: a heading, paragraphs, a list, a block of code."""
    out = [f"## Part {n}", ""]
    for i in range(lines):
        k = (n * 31 + i) % 7
        if k == 0:
            out.append(f"- item {i} of the list: the parser returns the value of module {i % 13}")
        elif k == 1:
            out += ["```python", f"def step_{i}(value):", f"    return value * {i} + {n}", "```"]
        elif k == 2:
            out.append("")
        else:
            out.append(f"Line {i} says what the build does with file {i % 17} and why the test fails there.")
    return "\n".join(out)


class SoakModel(ModelServer):
    """Answers every conversation request at once and without end: a prompt with `soak-tool-N`
    gets a shell tool call first, `soak-flood-N` a reply of 800 lines, and every answer ends with
    the word `SOAKDONE<N>X` the driver waits for."""

    def __init__(self):
        super().__init__()
        self._tool_of = {}

    def _next_reply(self, body):
        # What came since the model's last answer: the person's prompt or a tool's result (the
        # client puts notes of its own after them).
        blocks = []
        for message in reversed(body.get("messages") or []):
            if message.get("role") == "assistant":
                break
            content = message.get("content")
            blocks += content if isinstance(content, list) else [{"type": "text", "text": str(content or "")}]
        for b in blocks:
            if b.get("type") == "tool_result":
                n = self._tool_of.pop(b.get("tool_use_id"), 0)
                return text(markdown_reply(n, 12) + f"\n\nChecked. SOAKDONE{n}X")
        said = " ".join(b.get("text", "") for b in blocks if b.get("type") == "text")
        m = re.search(r"soak-(prompt|tool|flood)-(\d+)", said)
        if not m:
            return text("Done.")
        kind, n = m.group(1), int(m.group(2))
        if kind == "tool":
            r = tool_use("Bash", {"command": "git status --short && ls -la && seq 1 200", "description": "look around"})
            self._tool_of[r["content"][0]["id"]] = n
            return r
        return text(markdown_reply(n, 800 if kind == "flood" else 40) + f"\n\nSOAKDONE{n}X")


class Sampler:
    """Pss, private and anonymous memory of each process of the program every SAMPLE_S
    seconds, on a thread of its own: [(seconds from start, {"name[pid]": (pss_kb, private_kb,
    anonymous_kb)})]. Pss and private memory also move when another program maps the same
    libraries or lets them go (another copy of the program, a test's web view): the anonymous
    memory is the process's own."""

    def __init__(self, driver_pid):
        self.pid = driver_pid
        self.samples = []
        self.began = time.monotonic()
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    @staticmethod
    def memory(pid):
        pss = private = anonymous = 0
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    key, _, rest = line.partition(":")
                    if key == "Pss":
                        pss = int(rest.split()[0])
                    elif key in ("Private_Clean", "Private_Dirty"):
                        private += int(rest.split()[0])
                    elif key in ("Anonymous", "Swap"):
                        anonymous += int(rest.split()[0])
        except (OSError, ValueError, IndexError):
            return None
        return pss, private, anonymous

    def run(self):
        core = None
        while True:
            now = {}
            for pid in tree(self.pid):
                name = name_of(pid)
                if name.startswith("brambletide"):
                    # The first of the program's name is the core; the consoles' keepers, its
                    # children, share the name.
                    core = core or pid
                    name = "core" if pid == core else "keeper"
                elif not name.startswith("WebKit") or name == "WebKitWebDriver":
                    continue
                m = self.memory(pid)
                if m:
                    now[f"{name}[{pid}]"] = m
            self.samples.append((time.monotonic() - self.began, now))
            if os.environ.get("BT_SOAK_LOG"):
                with open(os.environ["BT_SOAK_LOG"], "a") as f:
                    f.write(json.dumps([round(self.samples[-1][0]), now]) + "\n")
            if self.stopped.wait(SAMPLE_S):
                return

    def stop(self):
        self.stopped.set()
        self.thread.join(30)


def slope(points):
    """The least-squares line's slope through (hours, MB) points: MB an hour."""
    n = len(points)
    mx = sum(p[0] for p in points) / n
    my = sum(p[1] for p in points) / n
    sxx = sum((p[0] - mx) ** 2 for p in points)
    return sum((p[0] - mx) * (p[1] - my) for p in points) / sxx if sxx else 0.0


class Person:
    """Uses the window: prompts, floods, views and console switches, in a fixed random order."""

    def __init__(self, app, model, repos, sids):
        self.app, self.model, self.repos, self.sids = app, model, repos, sids
        self.rng = random.Random(70)
        self.n = 0
        self.counts = {"prompts": 0, "tools": 0, "floods": 0, "views": 0, "unanswered": 0}
        self.late = set()  # sessions whose last prompt got no answer in time: waited for again first

    def prompt(self, i, kind):
        sid = self.sids[i]
        self.n += 1
        word = f"SOAKDONE{self.n}X"
        if sid in self.late:
            self.app.ready_for_keys(sid, timeout=60)
            self.late.discard(sid)
        self.app.type_keys(sid, f"say something about soak-{kind}-{self.n}" + ENTER)
        deadline = time.time() + (180 if kind == "flood" else 90)
        while time.time() < deadline:
            if self.app.run(SHOWS, sid, word):
                self.counts["prompts"] += 1
                if kind != "prompt":
                    self.counts[kind + "s"] += 1
                return
            time.sleep(0.25)
        self.counts["unanswered"] += 1
        self.late.add(sid)

    def view(self, i):
        section, opener = VIEWS[self.rng.randrange(len(VIEWS))]
        self.app.run(opener + "; return 1;", self.repos[i], self.sids[i])
        if section:
            try:
                self.app.wait("const v = document.getElementById(arguments[0]); return v && !v.classList.contains('hidden');",
                              section, timeout=30, what="the view " + section)
            except AssertionError:
                pass
        time.sleep(2)
        self.app.run(PAGE + ".closeAllViews(); " + PAGE + ".runAction('panel-active'); return 1;")
        self.counts["views"] += 1

    def step(self, i):
        r = self.rng.random()
        try:
            if r < 0.07:
                self.prompt(i, "flood")
            elif r < 0.22:
                self.view(i)
            elif r < 0.50:
                self.prompt(i, "tool")
            else:
                self.prompt(i, "prompt")
        except (AssertionError, RuntimeError) as e:
            # A key dropped by Claude Code or a slow answer is part of a long run, not its end.
            self.counts["unanswered"] += 1
            self.late.add(self.sids[i])
            print(f"soak: step on console {i} failed: {str(e)[:300]}", file=sys.stderr)


def main():
    total_min = minutes("BT_SOAK_MINUTES", 30)
    warm_min = minutes("BT_SOAK_WARMUP", min(10, total_min / 3))
    consoles = int(os.environ.get("BT_SOAK_SESSIONS") or 8)
    missing = missing_tools()
    if missing or not claude_program():
        print("memory soak: skipped, missing " + (", ".join(missing) or "Claude Code under tests/claude (npm ci)"))
        return 0
    sandbox = Sandbox()
    model = SoakModel()
    desktop = None
    app = None
    try:
        repos = [os.path.realpath(os.path.join(sandbox.root, f"project{i}")) for i in range(consoles)]
        for r in repos:
            make_repo(r)
        claude_on_path(sandbox.home, repos)
        with open(os.path.join(sandbox.home, ".claude", "settings.json"), "w") as f:
            json.dump({"permissions": {"allow": ["Bash"], "defaultMode": "acceptEdits"}}, f)
        desktop = Desktop()
        app = Program(desktop, sandbox, model)
        app.driver.s("POST", "/window/rect", {"width": 1320, "height": 840})
        sids = [app.start_session(r, f"soak{i}", timeout=180) for i, r in enumerate(repos)]

        sampler = Sampler(app.driver.proc.pid)
        person = Person(app, model, repos, sids)
        began = time.monotonic()
        stats = []  # (minutes, what the page holds)
        i = 0
        while time.monotonic() - began < total_min * 60:
            person.step(i % consoles)
            i += 1
            time.sleep(max(0.0, began + i * STEP_S - time.monotonic()))
            if not stats or time.monotonic() - began - stats[-1][0] * 60 >= 60:
                stats.append(((time.monotonic() - began) / 60, app.run(PAGE_STATS)))
        stats.append(((time.monotonic() - began) / 60, app.run(PAGE_STATS)))
        sampler.stop()
        ran_min = (time.monotonic() - began) / 60
    finally:
        if app:
            app.close()
        if desktop:
            desktop.close()
        model.close()
        sandbox.close()

    # The samples of the run (from the first sample after the sessions were up) after the warm-up.
    fit = [(t, now) for t, now in sampler.samples if t >= warm_min * 60]
    if len(fit) < 3:
        print(f"memory soak: {ran_min:.1f} min run, too short to fit after a {warm_min:.0f}-minute warm-up: OVER")
        return 1
    # Only processes there for the whole fit: one that came or went meanwhile has no line.
    keys = set(fit[0][1]) & set(fit[-1][1])
    lines = {}
    for key in keys:
        pss = [(t / 3600, now[key][0] / 1024) for t, now in fit if key in now]
        private = [(t / 3600, now[key][1] / 1024) for t, now in fit if key in now]
        anonymous = [(t / 3600, now[key][2] / 1024) for t, now in fit if key in now]
        lines[key] = (slope(anonymous), slope(pss), slope(private), anonymous[0][1], anonymous[-1][1])
    load = (f"{person.counts['prompts']} prompts ({person.counts['tools']} with a tool call, {person.counts['floods']} floods), "
            f"{person.counts['views']} views opened and closed, {person.counts['unanswered']} unanswered")
    print(f"memory soak: {consoles} real Claude Code consoles for {ran_min:.1f} min (BT_SOAK_MINUTES={total_min:g}), "
          f"fitted after {warm_min:g} min over {len(fit)} samples every {SAMPLE_S} s: {load}; load average {os.getloadavg()[0]:.1f}")
    if stats:
        first, last = stats[0][1], stats[-1][1]
        print("memory soak: the page held " + ", ".join(f"{k} {first[k]} -> {last[k]}" for k in first if k != "where"))
        grew = sorted(((last["where"].get(k, 0) - first["where"].get(k, 0), k) for k in set(first["where"]) | set(last["where"])),
                      reverse=True)
        print("memory soak: elements added under " + (", ".join(f"#{k} {n:+d}" for n, k in grew[:5] if n > 0) or "nothing"))
    bad = False
    keepers = sorted((k for k in lines if k.startswith("keeper[")),
                     key=lambda k: -lines[k][0])
    shown = [k for k in lines if k not in keepers] + keepers[:1]
    for key in sorted(shown):
        grow, pss, private, a, b = lines[key]
        ok = grow < BUDGET_MB_H
        bad |= not ok
        what = key
        if key in keepers:
            what = f"{key} (the fastest growing of {len(keepers)} keepers)"
        print(f"memory soak: {what}: anonymous {grow:+.1f} MB an hour ({a:.0f} -> {b:.0f} MB), Pss {pss:+.1f}, private {private:+.1f} MB an hour; "
              f"budget {BUDGET_MB_H} MB an hour: {'ok' if ok else 'OVER'}")
    for key in sorted(set(k for _, now in fit for k in now) - keys):
        print(f"memory soak: {key} did not last the whole fit and has no line")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
