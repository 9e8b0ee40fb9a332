#!/usr/bin/env bash
# Runs the suites that drive the real Claude Code against the newest release on the npm
# registry rather than the pinned one of tests/claude: a person's Claude Code updates itself, so
# a change of its screens, hooks, transcripts or default model shows here as a failing test
# first. Not part of `make test`: what it runs changes from one day to the next.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
NEWEST="$BUILD/claude-newest"
mkdir -p "$NEWEST"
[ -f "$NEWEST/package.json" ] || echo '{ "name": "bt-test-claude-newest", "private": true }' > "$NEWEST/package.json"
(cd "$NEWEST" && npm install --no-audit --no-fund --loglevel=error @anthropic-ai/claude-code@latest) || exit 1
version=$(node -p "require('$NEWEST/node_modules/@anthropic-ai/claude-code/package.json').version")
echo "Claude Code $version (the pinned one: $(node -p "require('./tests/claude/package.json').dependencies['@anthropic-ai/claude-code']"))"
passed=0
failed=()
for t in $(grep -l "claude_program" tests/e2e/test_*.py); do
  echo "== $t"
  if BT_BUILD="$BUILD" BT_CLAUDE_DIR="$NEWEST" timeout 900 python3 "$t" -v 2>&1; then
    passed=$((passed + 1))
  else
    failed+=("$t")
  fi
done
[ ${#failed[@]} -gt 0 ] && echo "failed with Claude Code $version: ${failed[*]}"
echo "suites with Claude Code $version: $passed passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
