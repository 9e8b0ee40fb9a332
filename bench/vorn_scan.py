#!/usr/bin/env python3
"""The vorn safety scan of a project with a long history.

A project of 14 files with 207 commits, through bt-harness: the first scan, then a scan with
nothing new (budget: at most 0.2 s, since what was searched is kept), and one after a new
commit (for information: it searches only that commit). Exits 1 when over budget."""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
if len(sys.argv) > 1:
    os.environ["BT_BUILD"] = os.path.abspath(sys.argv[1])

from btharness import Harness, Sandbox  # noqa: E402


def main():
    sandbox = Sandbox()
    env = sandbox.env(GIT_CONFIG_NOSYSTEM="1", GIT_AUTHOR_NAME="Bench", GIT_AUTHOR_EMAIL="b@example.com",
                      GIT_COMMITTER_NAME="Bench", GIT_COMMITTER_EMAIL="b@example.com")
    project = os.path.join(sandbox.root, "project")
    os.makedirs(os.path.join(project, ".vorn"))

    def git(*args):
        subprocess.run(["git", *args], cwd=project, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    git("init", "-q")
    with open(os.path.join(project, ".vorn", "project.json"), "w") as f:
        json.dump({"name": "Bench"}, f)
    with open(os.path.join(project, ".gitignore"), "w") as f:
        f.write(".env\n")
    for i in range(13):
        with open(os.path.join(project, f"file{i}.js"), "w") as f:
            f.write(f"// file {i}\n" + "const x = 1;\n" * 200)
    git("add", "-A")
    git("commit", "-q", "-m", "start")
    for c in range(206):
        with open(os.path.join(project, f"file{c % 13}.js"), "a") as f:
            f.write(f"const y{c} = {c};\n")
        git("commit", "-q", "-am", f"change {c}")
    over = False
    try:
        with Harness(sandbox, env=env) as h:
            def timed():
                start = time.perf_counter()
                h.ok("vorn_scan", {"folder": project}, timeout=300)
                return time.perf_counter() - start
            first = timed()
            again = min(timed() for _ in range(5))
            with open(os.path.join(project, "file0.js"), "a") as f:
                f.write("const z = 0;\n")
            git("commit", "-q", "-am", "one more")
            one_more = timed()
            ok = again <= 0.2
            over |= not ok
            print(f"vorn scan: 14 files, 207 commits: first {first:.2f} s, again with nothing new {again * 1000:.0f} ms "
                  f"(budget 200 ms: {'ok' if ok else 'OVER'}), after one new commit {one_more * 1000:.0f} ms")
    finally:
        sandbox.close()
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
