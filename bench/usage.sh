#!/usr/bin/env bash
# The usage tally over a long history: cold full scan, incremental rescan, the report and the cache size (see usage.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
TRANSCRIPTS=${TRANSCRIPTS:-10000}
"$BUILD/bench/bench_usage" "$TRANSCRIPTS"
