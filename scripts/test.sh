#!/usr/bin/env bash
# Runs every suite: the unit tests (CTest), the black-box tests of the built program, and the
# pages' own tests; then prints one closing line: "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
passed=0
failed=0
failed_names=()

count() { # name, exit status
  if [ "$2" -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); failed_names+=("$1"); fi
}

# Unit tests: one executable per area.
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" 2>&1 | tee "$BUILD/ctest.log"
while read -r name; do count "$name" 0; done < <(grep -oP 'Test +#\d+: \K\S+(?= \.+ +Passed)' "$BUILD/ctest.log")
while read -r name; do count "$name" 1; done < <(grep -oP 'Test +#\d+: \K\S+(?= \.+.*(Failed|Timeout|Exception|Not Run))' "$BUILD/ctest.log")

# Black-box tests of the built program.
if [ -d tests/e2e ]; then
  for t in tests/e2e/test_*.py; do
    [ -f "$t" ] || continue
    echo "== $t"
    started=$SECONDS
    BT_BUILD="$BUILD" timeout 900 python3 "$t" -v 2>&1
    status=$?
    echo "== $t took $((SECONDS - started)) s"
    count "$t" $status
  done
fi

# The pages' tests (node's own runner).
if [ -f ui/package.json ] && [ -d ui/node_modules ]; then
  echo "== ui tests"
  (cd ui && npm test --silent)
  count "ui" $?
fi

# The phone page in headless Chromium (it builds ui/dist when missing).
if [ -d tests/phone/node_modules ] && [ -d ui/node_modules ]; then
  echo "== phone page"
  (cd tests/phone && timeout 900 node --test)
  count "phone page" $?
fi

if [ ${#failed_names[@]} -gt 0 ]; then
  echo "failed: ${failed_names[*]}"
fi
echo "suites: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
