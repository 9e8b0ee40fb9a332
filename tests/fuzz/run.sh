#!/usr/bin/env bash
# Fuzzes the Markdown renderer and sanitiser with libFuzzer (clang, AddressSanitizer) for a
# while, starting from the injection corpus. Usage: tests/fuzz/run.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."
SECONDS_TO_RUN=${1:-60}
OUT=${FUZZ_OUT:-build/fuzz}
mkdir -p "$OUT/corpus"
clang++ -std=gnu++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc \
  tests/fuzz/markdown_fuzz.cpp src/docs/markdown.cpp src/base/text.cpp \
  -lcmark-gfm -lcmark-gfm-extensions -lgumbo -o "$OUT/markdown_fuzz"
# Each block of the injection corpus is a seed.
python3 - "$OUT/corpus" <<'PY'
import sys, os
text = open("tests/fixtures/docs/injection.md", encoding="utf-8").read()
for i, block in enumerate(text.split("\n\n")):
    open(os.path.join(sys.argv[1], "seed%03d" % i), "w", encoding="utf-8").write(block)
PY
"$OUT/markdown_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=4096 -timeout=10 -rss_limit_mb=2048 "$OUT/corpus"
