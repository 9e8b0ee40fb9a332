#!/usr/bin/env bash
# Runs every suite: the unit tests (one executable per area), the black-box tests of the built
# program, and the pages' own tests; then prints one closing line: "suites: N passed, N failed".
#
# The suites run in lanes (LANES, 2 unless set), longest first, so that the long window suites
# start at once and the short ones fill the gaps at the end. Each black-box file has its own
# sandbox, ports and X display, so two of them side by side do not meet. A suite's output is
# held until it ends and then printed whole, followed by "== <suite> took N s".
#
# The order comes from how long each suite took in this build folder's last run, else from
# scripts/test-times (a run on two cores); a suite named in neither goes first.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
LANES=${LANES:-2}
RUN=$(mktemp -d "$BUILD/test-run.XXXXXX")
trap 'rm -rf "$RUN"' EXIT

# One suite: its output into its own log, its exit status and time beside it, then the log
# printed whole under a lock so that two lanes never mix their lines.
run_one() {
  local name=$1 key
  key=$(printf '%s' "$name" | tr -c 'A-Za-z0-9_.-' '_')
  local log="$RUN/$key.log" started=$SECONDS status
  case "$name" in
    unit_*)
      ctest --test-dir "$BUILD" --output-on-failure -R "^${name}\$" >"$log" 2>&1
      status=$?
      # ctest answers 0 when no test of that name exists: that is no pass.
      grep -q '100% tests passed' "$log" || [ "$status" -ne 0 ] || status=1 ;;
    ui)
      (cd ui && npm test --silent) >"$log" 2>&1; status=$? ;;
    "phone page")
      (cd tests/phone && timeout 900 node --test) >"$log" 2>&1; status=$? ;;
    *)
      BT_BUILD="$BUILD" timeout 900 python3 "$name" -v >"$log" 2>&1; status=$? ;;
  esac
  local took=$((SECONDS - started))
  printf '%s\t%s\t%s\n' "$status" "$took" "$name" >"$RUN/$key.result"
  {
    flock 9
    echo "== $name"
    cat "$log"
    echo "== $name took $took s"
  } 9>"$RUN/print.lock"
}
export -f run_one
export BUILD RUN

suites=()
while read -r name; do suites+=("$name"); done < <(ctest --test-dir "$BUILD" -N | grep -oP 'Test +#\d+: \K\S+')
for t in tests/e2e/test_*.py; do [ -f "$t" ] && suites+=("$t"); done
[ -f ui/package.json ] && [ -d ui/node_modules ] && suites+=("ui")
# The phone page in headless Chromium (it builds ui/dist when missing).
[ -d tests/phone/node_modules ] && [ -d ui/node_modules ] && suites+=("phone page")

times=/dev/null
[ -f scripts/test-times ] && times=scripts/test-times
[ -f "$BUILD/test-times" ] && times="$BUILD/test-times"
# Longest first; a suite without a time counts as the longest.
ordered=$(for s in "${suites[@]}"; do
  t=$(awk -F'\t' -v n="$s" '$2 == n { print $1; exit }' "$times")
  printf '%s\t%s\n' "${t:-100000}" "$s"
done | sort -t$'\t' -k1,1nr -k2,2 | cut -f2)

printf '%s\n' "$ordered" | tr '\n' '\0' | xargs -0 -P "$LANES" -I{} bash -c 'run_one "$1"' _ {}

passed=0
failed=0
failed_names=()
: >"$RUN/times"
while IFS=$'\t' read -r status took name; do
  if [ "$status" -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); failed_names+=("$name"); fi
  printf '%s\t%s\n' "$took" "$name" >>"$RUN/times"
done < <(cat "$RUN"/*.result 2>/dev/null)
# A suite that printed no result (its lane was killed) failed.
missing=$((${#suites[@]} - passed - failed))
if [ "$missing" -gt 0 ]; then failed=$((failed + missing)); failed_names+=("($missing without a result)"); fi
sort -t$'\t' -k1,1nr "$RUN/times" >"$BUILD/test-times"

if [ ${#failed_names[@]} -gt 0 ]; then
  echo "failed: ${failed_names[*]}"
fi
echo "suites: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
