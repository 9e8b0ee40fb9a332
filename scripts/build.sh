#!/usr/bin/env bash
# Configures (once) and builds into the build folder: the targets named after the folder, or
# everything when none is named.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
shift || true
TARGETS=()
for t in "$@"; do TARGETS+=(--target "$t"); done
if [ -d ui ] && [ -f ui/package.json ] && [ -d ui/node_modules ]; then
  (cd ui && npm run --silent build)
fi
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "${TARGETS[@]}"
