#!/usr/bin/env python3
"""The git panel against git itself, in the same run.

work_status on a generated repository of 20,000 files with 500 changed, through bt-harness,
against git run by hand with the same command line (budget: at most 1.2x git's own time).
git_repos over 20 repositories against running the same git commands on each in turn
(budget: at most 2x). Medians of interleaved rounds; exits 1 when over budget."""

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

# The harness holds every answer to the written contract in Python as it reads it, which for
# 500 changed files costs about 2 ms, an eighth of git's own time: that would be timed as ours,
# so the timed answers are read unchecked and the first answer is checked here instead.
os.environ["BT_CONTRACT_CHECK"] = "0"

ROUNDS = int(os.environ.get("ROUNDS", "15"))
FIXED = ["git", "-c", "core.fsmonitor=false", "-c", "protocol.ext.allow=never"]
STATUS = ["status", "--porcelain=v2", "-z", "--branch", "--untracked-files=all"]


def run(env, cwd, *args):
    subprocess.run(args, cwd=cwd, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_repo(env, path, files, changed):
    os.makedirs(path)
    run(env, path, "git", "init", "-q")
    for i in range(files):
        d = os.path.join(path, f"d{i // 100:03d}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{i:05d}.txt"), "w") as f:
            f.write(f"file {i}\n")
    run(env, path, "git", "add", "-A")
    run(env, path, "git", "commit", "-q", "-m", "generated")
    step = max(1, files // changed) if changed else 0
    for k in range(changed):
        i = k * step
        with open(os.path.join(path, f"d{i // 100:03d}", f"f{i:05d}.txt"), "a") as f:
            f.write("changed\n")


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def by_hand(env, cwd, args):
    subprocess.run(FIXED + args, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def main():
    sandbox = Sandbox()
    with open(os.path.join(sandbox.home, ".gitconfig"), "w") as f:
        f.write("[user]\n\tname = Bench\n\temail = bench@example.com\n[init]\n\tdefaultBranch = main\n")
    env = sandbox.env(GIT_CONFIG_NOSYSTEM="1", GIT_TERMINAL_PROMPT="0")
    over = False
    try:
        big = os.path.join(sandbox.root, "big")
        make_repo(env, big, 20000, 500)
        many_root = os.path.join(sandbox.root, "many")
        many = [os.path.join(many_root, f"r{i:02d}") for i in range(20)]
        for path in many:
            make_repo(env, path, 200, 5)
        with Harness(sandbox, env=env) as h:
            got = h.ok("work_status", {"repo": big})
            assert len(got["files"]) == 500, len(got["files"])
            faults = contract.answer_faults("work_status", {"repo": big}, got)
            assert not faults, faults
            ours, theirs = [], []
            for _ in range(ROUNDS):
                ours.append(timed(lambda: h.ok("work_status", {"repo": big})))
                theirs.append(timed(lambda: by_hand(env, big, STATUS)))
            a, b = statistics.median(ours), statistics.median(theirs)
            ratio = a / b
            print(f"git status: work_status {a * 1000:.1f} ms, git by hand {b * 1000:.1f} ms "
                  f"(20,000 files, 500 changed): ratio {ratio:.2f} (budget 1.2: {'ok' if ratio <= 1.2 else 'OVER'})")
            over |= ratio > 1.2

            assert len(h.ok("git_repos", {"roots": [many_root]})) == 20

            def in_turn():
                for path in many:
                    by_hand(env, path, ["status", "--porcelain=v2", "--branch", "--untracked-files=normal"])
                    by_hand(env, path, ["remote"])
                    by_hand(env, path, ["log", "-1", "--format=%H%x1f%h%x1f%s%x1f%an%x1f%ct%x1f%b%x1e"])
                    by_hand(env, path, ["rev-list", "HEAD", "--not", "--remotes"])

            ours, theirs = [], []
            for _ in range(ROUNDS):
                ours.append(timed(lambda: h.ok("git_repos", {"roots": [many_root]})))
                theirs.append(timed(in_turn))
            a, b = statistics.median(ours), statistics.median(theirs)
            ratio = a / b
            print(f"git repos: git_repos over 20 repositories {a * 1000:.1f} ms, the same git commands in turn "
                  f"{b * 1000:.1f} ms: ratio {ratio:.2f} (budget 2: {'ok' if ratio <= 2 else 'OVER'})")
            over |= ratio > 2
    finally:
        sandbox.close()
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
