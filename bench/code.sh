#!/usr/bin/env bash
# The code viewer's walk against git by hand and its search against ripgrep (see code.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
"$BUILD/bench/bench_code" "${FILES:-100000}"
