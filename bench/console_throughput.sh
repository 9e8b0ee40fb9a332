#!/usr/bin/env bash
# Console output throughput against a direct pseudo-terminal read, and the queue's peak memory.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
MB=${MB:-200}
"$BUILD/bench/bench_console_throughput" "$MB"
