#!/usr/bin/env bash
# make bench: every bench in turn, each one's lines shown as they come. A line over its budget
# (marked OVER or "over budget") or a bench that ends in failure is printed again at the end,
# and the run then exits 1, so an over line cannot pass unnoticed in a long run.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}

BENCHES=(
    "bash bench/hook_start.sh $BUILD"
    "bash bench/hook_roundtrip.sh $BUILD"
    "bash bench/browser_mcp_start.sh $BUILD"
    "bash bench/console_throughput.sh $BUILD"
    "bash bench/transcripts.sh $BUILD"
    "bash bench/usage.sh $BUILD"
    "python3 bench/start_history.py $BUILD"
    "bash bench/markdown.sh $BUILD"
    "bash bench/code.sh $BUILD"
    "node bench/go_to_file.mjs"
    "python3 bench/go_to_file_window.py $BUILD"
    "python3 bench/window_first_paint.py $BUILD"
    "python3 bench/page_memory.py $BUILD"
    "python3 bench/soak.py $BUILD"
    "python3 bench/window_flood.py $BUILD"
    "python3 bench/console_speed.py $BUILD"
    "python3 bench/console_flood.py $BUILD"
    "python3 bench/console_paste.py $BUILD"
    "python3 bench/consoles_last_line.py $BUILD"
    "python3 bench/idle.py $BUILD"
    "python3 bench/git_status.py $BUILD"
    "python3 bench/gv_log.py $BUILD"
    "python3 bench/git_page_scroll.py $BUILD"
    "python3 bench/diff_large.py $BUILD"
    "python3 bench/docs_large.py $BUILD"
    "python3 bench/browser_first_call.py $BUILD"
    "bash bench/turn_snapshot.sh $BUILD"
    "python3 bench/phone_sockets.py $BUILD"
    "$BUILD/bench/bench_roadmaps"
    "python3 bench/models_list.py $BUILD"
    "python3 bench/vorn_scan.py $BUILD"
)

# Only the benches whose command holds one of the words given in BENCH (BENCH="usage start").
if [[ -n "${BENCH:-}" ]]; then
    picked=()
    for b in "${BENCHES[@]}"; do
        for word in $BENCH; do
            [[ "$b" == *"$word"* ]] && { picked+=("$b"); break; }
        done
    done
    BENCHES=("${picked[@]}")
fi

out=$(mktemp)
over=()
for b in "${BENCHES[@]}"; do
    : >"$out"
    $b 2>&1 | tee "$out"
    status=${PIPESTATUS[0]}
    while IFS= read -r line; do
        over+=("$line")
    done < <(grep -E '\bOVER\b|over budget' "$out")
    if ((status != 0)); then
        over+=("$b: exited $status")
    fi
done
rm -f "$out"

echo
if ((${#over[@]} == 0)); then
    echo "bench: ${#BENCHES[@]} benches, every line within its budget"
    exit 0
fi
echo "bench: ${#over[@]} line(s) over budget or failed:"
printf '  %s\n' "${over[@]}"
exit 1
