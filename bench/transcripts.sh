#!/usr/bin/env bash
# Transcript search against ripgrep, incremental digests and past sessions (see transcripts.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
TRANSCRIPTS=${TRANSCRIPTS:-10000}
"$BUILD/bench/bench_transcripts" "$TRANSCRIPTS"
