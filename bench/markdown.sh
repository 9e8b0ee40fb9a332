#!/usr/bin/env bash
# Markdown to sanitised HTML against cmark-gfm's own HTML plus one gumbo parse (see markdown.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
"$BUILD/bench/bench_markdown" "${KB:-1024}"
