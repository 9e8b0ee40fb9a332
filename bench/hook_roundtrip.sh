#!/usr/bin/env bash
# The whole --hook round trip (process start, reading the endpoint file, POST, 204) against a
# running intake server (bt-harness, the real setup), compared in one run with a minimal C
# client that makes the same request. Whole processes, interleaved rounds; prints the medians
# and their ratio; the budget is 1.5.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
ROUNDS=${ROUNDS:-1000}
work=$(mktemp -d)
harness_pid=""
cleanup() {
  if [ -n "$harness_pid" ]; then kill "$harness_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cc -O2 -o "$work/spawn_timer" bench/spawn_timer.c
cc -O2 -o "$work/hook_client" bench/hook_client.c
export HOME="$work/home" BRAMBLETIDE_DATA_DIR="$work/data"
unset BRAMBLETIDE_ENDPOINT_FILE BRAMBLETIDE_TAB BRAMBLETIDE_JOB
mkdir -p "$HOME"

# The application, headless, kept alive by an input that never ends.
mkfifo "$work/in"
"$PWD/$BUILD/bt-harness" < "$work/in" > /dev/null 2>&1 &
harness_pid=$!
exec 3> "$work/in"
for _ in $(seq 100); do
  [ -s "$work/data/endpoint.json" ] && break
  sleep 0.05
done
port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$work/data/endpoint.json")
token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$work/data/endpoint.json")
"$work/hook_client" "$port" "$token" || { echo "hook round trip: the intake server did not answer 204"; exit 1; }

read -r hook client < <("$work/spawn_timer" "$ROUNDS" -- "$PWD/$BUILD/brambletide" --hook -- "$work/hook_client" "$port" "$token" | paste -sd' ')
exec 3>&-
ratio=$(awk -v a="$hook" -v b="$client" 'BEGIN { printf "%.2f", a / b }')
echo "hook round trip: median ${hook} us; minimal C client: median ${client} us; ratio ${ratio} (budget 1.5)"
awk -v r="$ratio" 'BEGIN { exit !(r <= 1.5) }' || { echo "hook round trip: over budget"; exit 1; }
