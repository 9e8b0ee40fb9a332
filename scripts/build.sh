#!/usr/bin/env bash
# Configures (once) and builds into the build folder: the targets named after the folder, or
# everything when none is named.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
shift || true
TARGETS=()
for t in "$@"; do TARGETS+=(--target "$t"); done
# The pages are built again only when one of their sources is newer than this build folder's
# last page build (the page build itself rewrites only the files that changed).
if [ -d ui ] && [ -f ui/package.json ] && [ -d ui/node_modules ]; then
  stamp="$BUILD/pages-built"
  if [ ! -f "$stamp" ] || [ ! -f ui/dist/index.html ] || [ -n "$(find ui/src ui/public ui/index.html ui/phone.html \
      ui/build.mjs ui/phone-icons.mjs ui/package.json ui/package-lock.json ui/node_modules/.package-lock.json \
      -newer "$stamp" -print -quit 2>/dev/null)" ]; then
    mkdir -p "$BUILD"
    touch "$stamp.new"
    (cd ui && npm run --silent build)
    mv "$stamp.new" "$stamp"
  fi
fi
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "${TARGETS[@]}"
