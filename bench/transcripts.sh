#!/usr/bin/env bash
# Transcript search against ripgrep, incremental digests and past sessions (see transcripts.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
MB=${MB:-1024}
"$BUILD/bench/bench_transcripts" "$MB"
