#!/usr/bin/env bash
# Start-up cost of the hook mode: `brambletide --hook < /dev/null` with no endpoint file,
# against a libc-only C program doing nothing, whole processes, interleaved rounds.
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
unset BRAMBLETIDE_ENDPOINT_FILE BRAMBLETIDE_TAB BRAMBLETIDE_JOB
mkdir -p "$HOME"
read -r hook nothing < <("$work/spawn_timer" "$ROUNDS" -- "$PWD/$BUILD/brambletide" --hook -- "$work/nothing" | paste -sd' ')
ratio=$(awk -v a="$hook" -v b="$nothing" 'BEGIN { printf "%.2f", a / b }')
echo "hook start: median ${hook} us; libc-only program: median ${nothing} us; ratio ${ratio} (budget 1.5)"
awk -v r="$ratio" 'BEGIN { exit !(r <= 1.5) }' || { echo "hook start: over budget"; exit 1; }
