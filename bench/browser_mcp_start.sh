#!/usr/bin/env bash
# Start-up cost of the browser MCP mode: `brambletide --browser < /dev/null` (Claude Code starts
# it for every session), against a libc-only C program doing nothing, whole processes,
# interleaved rounds.
# Prints the medians and their ratio; the budget is 1.5.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
ROUNDS=${ROUNDS:-1000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/spawn_timer" bench/spawn_timer.c
printf 'int main(void){return 0;}\n' > "$work/nothing.c"
cc -O2 -o "$work/nothing" "$work/nothing.c"
export HOME="$work/home" BRAMBLETIDE_DATA_DIR="$work/data"
unset BRAMBLETIDE_BROWSER BRAMBLETIDE_BROWSER_TOKEN BRAMBLETIDE_TAB
mkdir -p "$HOME"
read -r mode nothing < <("$work/spawn_timer" "$ROUNDS" -- "$PWD/$BUILD/brambletide" --browser -- "$work/nothing" | paste -sd' ')
ratio=$(awk -v a="$mode" -v b="$nothing" 'BEGIN { printf "%.2f", a / b }')
echo "browser mcp start: median ${mode} us; libc-only program: median ${nothing} us; ratio ${ratio} (budget 1.5)"
awk -v r="$ratio" 'BEGIN { exit !(r <= 1.5) }' || { echo "browser mcp start: over budget"; exit 1; }
