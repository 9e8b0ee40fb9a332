#!/usr/bin/env bash
# The usage tally: cold full scan, incremental rescan and cache size (see usage.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
MB=${MB:-1024}
"$BUILD/bench/bench_usage" "$MB"
