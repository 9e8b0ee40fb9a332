#!/usr/bin/env bash
# Builds the Debian package from a finished build: brambletide_<version>_<arch>.deb in the
# output folder (the build folder by default). The program and its desktop module go to
# /usr/lib/brambletide (the program finds the module beside itself), /usr/bin/brambletide
# points there; the desktop entry, the icons of the hicolor theme, the manual page and the
# copyright and changelog files go where Debian keeps them. The dependencies are read from the
# libraries the two files link (dpkg-shlibdeps). With lintian installed and BT_LINTIAN not 0,
# the package is checked and an error stops the build.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(cd "${1:-build}" && pwd)
OUT=${2:-$BUILD}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
HERE=$(pwd)

for f in "$BUILD/brambletide" "$BUILD/libbrambletide-desktop.so"; do
  [ -f "$f" ] || { echo "package: $f is missing; build first (make build)" >&2; exit 1; }
done
for tool in dpkg-deb dpkg-shlibdeps rsvg-convert strip; do
  command -v "$tool" >/dev/null || { echo "package: $tool is needed to build the package" >&2; exit 1; }
done

VERSION=$(sed -n 's/^project(brambletide VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
ARCH=$(dpkg --print-architecture)
NAME=brambletide
STAGE=$(mktemp -d)
trap 'rm -rf "$STAGE"' EXIT
ROOT=$STAGE/root
umask 022

install -d "$ROOT/DEBIAN" "$ROOT/usr/bin" "$ROOT/usr/lib/$NAME" "$ROOT/usr/share/applications" \
  "$ROOT/usr/share/doc/$NAME" "$ROOT/usr/share/man/man1" "$ROOT/usr/share/icons/hicolor/scalable/apps"
install -m 0755 "$BUILD/brambletide" "$ROOT/usr/lib/$NAME/brambletide"
install -m 0644 "$BUILD/libbrambletide-desktop.so" "$ROOT/usr/lib/$NAME/libbrambletide-desktop.so"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$ROOT/usr/lib/$NAME/brambletide" "$ROOT/usr/lib/$NAME/libbrambletide-desktop.so"
ln -s "../lib/$NAME/brambletide" "$ROOT/usr/bin/brambletide"

install -m 0644 packaging/brambletide.desktop "$ROOT/usr/share/applications/$NAME.desktop"
install -m 0644 packaging/brambletide.svg "$ROOT/usr/share/icons/hicolor/scalable/apps/$NAME.svg"
for size in 16 32 48 64 128 256; do
  install -d "$ROOT/usr/share/icons/hicolor/${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" packaging/brambletide.svg -o "$ROOT/usr/share/icons/hicolor/${size}x${size}/apps/$NAME.png"
  chmod 0644 "$ROOT/usr/share/icons/hicolor/${size}x${size}/apps/$NAME.png"
done
gzip -9n < packaging/brambletide.1 > "$ROOT/usr/share/man/man1/$NAME.1.gz"
install -m 0644 packaging/copyright "$ROOT/usr/share/doc/$NAME/copyright"
DATE=$(date -R -u -d "@${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}")
printf '%s (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- The Brambletide developers <dev@brambletide.app>  %s\n' \
  "$NAME" "$VERSION" "$VERSION" "$DATE" | gzip -9n > "$ROOT/usr/share/doc/$NAME/changelog.gz"

# The libraries the program and its module need, as package dependencies.
mkdir -p "$STAGE/src/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$NAME" "$NAME" > "$STAGE/src/debian/control"
SHLIBS=$(cd "$STAGE/src" && dpkg-shlibdeps -O "$ROOT/usr/lib/$NAME/brambletide" "$ROOT/usr/lib/$NAME/libbrambletide-desktop.so" 2>/dev/null \
  | sed -n 's/^shlibs:Depends=//p')
[ -n "$SHLIBS" ] || { echo "package: the libraries' packages could not be found (dpkg-shlibdeps)" >&2; exit 1; }
# The module loads libcurl when it first fetches something instead of linking it, so
# dpkg-shlibdeps does not see it: its package is added here, at the lowest version the package's
# symbols file gives for the functions the module looks up (what dpkg-shlibdeps would say).
CURL_PKG=$(dpkg-query -S "*/libcurl.so.4" 2>/dev/null | grep -F ":$ARCH: " | head -n 1 | cut -d: -f1 || true)
[ -n "$CURL_PKG" ] || { echo "package: the package of libcurl.so.4 could not be found" >&2; exit 1; }
CURL_USED=$(grep -o '"curl_[a-z_]*"' src/platform/curl_lib.cpp | tr -d '"' | paste -sd '|')
CURL_MIN=$(dpkg-query --control-show "$CURL_PKG:$ARCH" symbols 2>/dev/null \
  | awk -v used="^($CURL_USED)@" '$1 ~ used { print $2 }' | sort -V | tail -n 1)
SHLIBS="$SHLIBS, $CURL_PKG${CURL_MIN:+ (>= $CURL_MIN)}"

SIZE=$(du -sk --exclude=DEBIAN "$ROOT" | cut -f1)
cat > "$ROOT/DEBIAN/control" <<CONTROL
Package: $NAME
Version: $VERSION
Architecture: $ARCH
Maintainer: The Brambletide developers <dev@brambletide.app>
Installed-Size: $SIZE
Depends: $SHLIBS, git, fonts-symbola
Recommends: libayatana-appindicator3-1, xdg-utils
Suggests: chromium
Section: devel
Priority: optional
Homepage: https://brambletide.app
Description: one window for every Claude Code console
 Brambletide runs Claude Code sessions in consoles inside one desktop window
 and follows them through their hook events: which session needs you, what
 each one changed in git, its turns and local history, its usage and cost,
 its documents and roadmaps, and a paired phone that can follow along.
CONTROL
(cd "$ROOT" && find usr -type f -printf '%P\n' | sort | sed 's#^#usr/#' | xargs md5sum > DEBIAN/md5sums)
chmod 0644 "$ROOT/DEBIAN/control" "$ROOT/DEBIAN/md5sums"

DEB="$OUT/${NAME}_${VERSION}_${ARCH}.deb"
# One package in the output folder, so `./build/brambletide_*.deb` names it whatever the version.
rm -f "$OUT/${NAME}"_*.deb
# BT_DEB_FAST=1 (the tests) trades the package's size for speed.
if [ "${BT_DEB_FAST:-0}" = 1 ]; then COMPRESS=(-Zgzip -z1); else COMPRESS=(-Zxz -z6); fi
dpkg-deb --root-owner-group "${COMPRESS[@]}" --build "$ROOT" "$DEB" >/dev/null
echo "package: $DEB"

if [ "${BT_LINTIAN:-1}" != 0 ] && command -v lintian >/dev/null; then
  REPORT=$(lintian --tag-display-limit 0 "$DEB" 2>&1 || true)
  [ -n "$REPORT" ] && echo "$REPORT"
  if echo "$REPORT" | grep -q '^E: '; then
    echo "package: lintian found errors" >&2
    exit 1
  fi
  echo "package: lintian found no errors"
fi
cd "$HERE"
