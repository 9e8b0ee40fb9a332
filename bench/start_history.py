#!/usr/bin/env python3
"""Start-up with a long history: the program's setup (bt-harness, the real setup on the
recording window shell) to its ready line, with the ~/.claude/projects of 10,000 transcripts
and the usage cache they leave, against a start with an empty data folder and HOME, in turns in
the same run. Budget: at most 300 ms more than the empty start (medians).

    python3 bench/start_history.py [BUILD] [RUNS]
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if len(sys.argv) > 1:
    os.environ["BT_BUILD"] = os.path.abspath(sys.argv[1])
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from btharness import BUILD, Harness, Sandbox  # noqa: E402

TRANSCRIPTS = 10000
BUDGET_MS = 300


class Kept(Sandbox):
    """A sandbox over a folder that outlives it: the generated history is started on again."""

    def __init__(self, root):
        self.root = root
        self.home = os.path.join(root, "home")
        self.data = os.path.join(root, "data")
        self.claude_tmp = os.path.join(root, "claude-tmp")
        os.makedirs(self.home, exist_ok=True)
        os.makedirs(self.claude_tmp, exist_ok=True)

    def close(self):
        pass


def ready_ms(sandbox):
    started = time.perf_counter()
    harness = Harness(sandbox)
    took = (time.perf_counter() - started) * 1000
    harness.close()
    return took


def main():
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    root = tempfile.mkdtemp(prefix="bt-bench-start-")
    try:
        history = os.path.join(root, "history")
        subprocess.run([os.path.join(BUILD, "bench", "bench_usage"), "history", history, str(TRANSCRIPTS)], check=True,
                       stdout=subprocess.DEVNULL)
        cache_mb = os.path.getsize(os.path.join(history, "data", "usage-cache.json")) / 1048576
        empty, full = [], []
        for i in range(runs + 1):  # the first round warms the caches and is not counted
            fresh = Sandbox()
            try:
                empty.append(ready_ms(fresh))
            finally:
                fresh.close()
            full.append(ready_ms(Kept(history)))
        e, f = statistics.median(empty[1:]), statistics.median(full[1:])
        ok = f - e <= BUDGET_MS
        print(f"start with a long history: {TRANSCRIPTS:,} transcripts and their usage cache ({cache_mb:.1f} MB) ready in "
              f"{f:.0f} ms (median of {runs}), empty data folder and HOME {e:.0f} ms: {f - e:+.0f} ms "
              f"(budget {BUDGET_MS} ms: {'ok' if ok else 'OVER'}; load average {os.getloadavg()[0]:.1f})")
        return 0 if ok else 1
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
