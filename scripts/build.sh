#!/usr/bin/env bash
# Configures (once) and builds everything into the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
if [ -d ui ] && [ -f ui/package.json ] && [ -d ui/node_modules ]; then
  (cd ui && npm run --silent build)
fi
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
