#!/usr/bin/env python3
"""The history viewer's first page against git itself, in the same run.

gv_log's first page (the default query: 300 commits of all branches in date order) through
bt-harness on generated repositories of 1,000, 10,000 and 100,000 commits with merges, each
with a remote branch just behind the local one (tracking) and with one that has only the
first commit (a branch no remote has), against running `git log --date-order` by hand with
the same format, count and revisions (budget: at most 1.3x git's own time; medians of
interleaved rounds). Then the program's memory: its peak resident size grows by the same small
amount after pages of a 5,000-commit and a 50,000-commit repository (budget: the long history
adds under 8 MB). Exits 1 when over."""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
if len(sys.argv) > 1:
    os.environ["BT_BUILD"] = os.path.abspath(sys.argv[1])

from btharness import Harness, Sandbox  # noqa: E402
import contract  # noqa: E402

# The harness holds every answer to the written contract in Python as it reads it, which for a
# page of 300 entries costs about as much as git's own start: that would be timed as ours, so
# the timed answers are read unchecked and one page of each history is checked here instead.
os.environ["BT_CONTRACT_CHECK"] = "0"


def checked_page(h, path):
    page = h.ok("gv_log", {"path": path, "query": {}})
    faults = contract.answer_faults("gv_log", {"path": path, "query": {}}, page)
    assert not faults, faults
    return page

ROUNDS = int(os.environ.get("ROUNDS", "11"))
COMMITS = int(os.environ.get("COMMITS", "50000"))
SIZES = (1000, 10000, 100000)
RATIO = 1.3
FIXED = ["git", "-c", "core.fsmonitor=false", "-c", "protocol.ext.allow=never"]
FORMAT = "--format=%H%x1f%h%x1f%P%x1f%an%x1f%ae%x1f%at%x1f%D%x1f%s%x1e"
BY_HAND = ["log", "--date-order", FORMAT, "-n300", "--branches", "--remotes", "HEAD"]


def fast_import_stream(commits):
    """main with a side branch of 4 commits merged back after every 40 commits of main."""
    out = []
    t = 1600000000
    mark = 0
    main_tip = None

    def commit(ref, parent, merge, i):
        nonlocal mark, t
        mark += 1
        t += 60
        msg = f"change {i}\n".encode()
        body = f"line {i}\n".encode()
        out.append(f"commit {ref}\nmark :{mark}\n".encode())
        who = ["Ann Example <ann@example.com>", "Bo Example <bo@example.com>"][i % 2]
        out.append(f"author {who} {t} +0000\ncommitter {who} {t} +0000\n".encode())
        out.append(b"data %d\n" % len(msg) + msg)
        if parent:
            out.append(f"from :{parent}\n".encode())
        if merge:
            out.append(f"merge :{merge}\n".encode())
        out.append(f"M 644 inline f{i % 97}.txt\n".encode())
        out.append(b"data %d\n" % len(body) + body + b"\n")
        return mark

    i = 0
    while i < commits:
        main_tip = commit("refs/heads/main", main_tip, None, i)
        i += 1
        if i % 40 == 0 and i + 5 <= commits:
            side = main_tip
            for _ in range(4):
                side = commit("refs/heads/side", side, None, i)
                i += 1
            main_tip = commit("refs/heads/main", main_tip, side, i)
            i += 1
    return b"".join(out)


def make_repo(env, path, commits):
    os.makedirs(path)
    subprocess.run(["git", "init", "-q", "-b", "main"], cwd=path, env=env, check=True)
    subprocess.run(["git", "fast-import", "--quiet"], cwd=path, env=env, check=True, input=fast_import_stream(commits))
    subprocess.run(["git", "checkout", "-q", "main"], cwd=path, env=env, check=True)
    # A remote that has all but the last 100 commits, so the pushed marks are worked out too.
    subprocess.run(["git", "remote", "add", "origin", "/nonexistent"], cwd=path, env=env, check=True)
    subprocess.run(["git", "update-ref", "refs/remotes/origin/main", "main~100"], cwd=path, env=env, check=True)


def peak_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def timed_pages(h, env, path, rounds):
    ours, by_hand = [], []
    for _ in range(rounds):
        ours.append(timed(lambda: h.ok("gv_log", {"path": path, "query": {}})))
        by_hand.append(timed(lambda: subprocess.run(FIXED + BY_HAND, cwd=path, env=env, check=True,
                                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)))
    return statistics.median(ours), statistics.median(by_hand)


def main():
    sandbox = Sandbox()
    env = sandbox.env(GIT_CONFIG_NOSYSTEM="1", GIT_TERMINAL_PROMPT="0")
    over = False
    try:
        small = os.path.join(sandbox.root, "small")
        big = os.path.join(sandbox.root, "big")
        make_repo(env, small, COMMITS // 10)
        make_repo(env, big, COMMITS)
        sized = {}
        for n in SIZES:
            sized[n] = os.path.join(sandbox.root, f"r{n}")
            make_repo(env, sized[n], n)
        with Harness(sandbox, env=env) as h:
            pid = h.proc.pid
            for _ in range(3):
                page = h.ok("gv_log", {"path": small, "query": {}})
            assert len(page) == 300, len(page)
            before = peak_kb(pid)

            page = checked_page(h, big)
            theirs = subprocess.run(FIXED + BY_HAND, cwd=big, env=env, check=True, capture_output=True).stdout
            assert [e["hash"] for e in page] == [r.lstrip(b"\n").split(b"\x1f")[0].decode()
                                                for r in theirs.split(b"\x1e")[:-1]]
            assert any(len(e["parents"]) == 2 for e in page) and page[0]["pushed"] is False
            timed_pages(h, env, big, ROUNDS)
            grown = (peak_kb(pid) - before) / 1024

            for n, path in sized.items():
                for remote, tip in (("a remote branch 100 behind", "main~100"), ("no remote branch but the first commit", "root")):
                    if tip == "root":
                        tip = subprocess.run(["git", "rev-list", "--max-parents=0", "main"], cwd=path, env=env, check=True,
                                             capture_output=True, text=True).stdout.split()[0]
                    subprocess.run(["git", "update-ref", "refs/remotes/origin/main", tip], cwd=path, env=env, check=True)
                    page = checked_page(h, path)
                    assert len(page) == 300 and page[0]["pushed"] is False
                    a, b = timed_pages(h, env, path, ROUNDS)
                    ratio = a / b
                    over = over or ratio > RATIO
                    print(f"gv_log: first page {a * 1000:.1f} ms, git log by hand {b * 1000:.1f} ms ({n:,} commits with merges, "
                          f"{remote}): ratio {ratio:.2f} (budget {RATIO}: {'ok' if ratio <= RATIO else 'OVER'})")
            print(f"gv_log memory: peak grew {grown:.1f} MB from a {COMMITS // 10:,}-commit to a {COMMITS:,}-commit "
                  f"history (budget 8 MB: {'ok' if grown < 8 else 'OVER'})")
            over = over or grown >= 8
    finally:
        sandbox.close()
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
