#!/usr/bin/env bash
# A turn's before-snapshot against `git stash create` on the same tree (see turn_snapshot.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
"$BUILD/bench/bench_turn_snapshot" 20000 200
