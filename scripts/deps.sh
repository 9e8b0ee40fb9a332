#!/usr/bin/env bash
# Installs what the build and the tests need: Debian packages only when missing (with sudo
# when not root), and the front-end packages from their lockfiles. Safe to run again.
#   deps.sh        what building and running need
#   deps.sh test   the tests' own front-end packages
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  cmake ninja-build ccache g++ pkg-config make git
  nlohmann-json3-dev libboost-dev libfmt-dev libssl-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libfontconfig-dev libbrotli-dev brotli
  libcmark-gfm-dev libcmark-gfm-extensions-dev libgumbo-dev libyaml-cpp-dev libicu-dev
  libqrencode-dev libzip-dev libhowardhinnant-date-dev
  libayatana-appindicator3-1
  xvfb xauth dbus dbus-x11 webkit2gtk-driver xdg-utils procps python3-gi libglib2.0-bin xdotool xclip
  python3 nodejs npm hyperfine ripgrep chromium clang
  librsvg2-bin zbar-tools python3-cryptography openssl curl
  libsecret-tools gnome-keyring libfaketime
  fonts-symbola fonts-noto-cjk
  lintian
)

# One query for the whole list: a build with nothing to install waits for none of this.
installed=" $(dpkg-query -W -f='${Package}:${Status}\n' "${PACKAGES[@]}" 2>/dev/null | sed -n 's/:install ok installed$//p' | tr '\n' ' ') "
missing=()
for p in "${PACKAGES[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done
# A node that is already on PATH (of a newer release than Debian's) serves as well.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
clean=()
for p in "${missing[@]}"; do [ -n "$p" ] && clean+=("$p"); done

if [ ${#clean[@]} -gt 0 ]; then
  echo "deps: installing ${clean[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${clean[@]}"
fi

# The look test reads the window in the languages it names: their locales, where this machine
# has not built them (the locales package is part of every Debian system).
for loc in en_US de_DE en_GB; do
  if ! locale -a 2>/dev/null | grep -qix "${loc}.utf-\?8"; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    echo "deps: building the locale ${loc}.UTF-8"
    $SUDO localedef -i "$loc" -c -f UTF-8 "${loc}.UTF-8" || echo "deps: could not build the locale ${loc}.UTF-8"
  fi
done

# Front-end packages, exactly as the lockfiles name them: the pages' for the build; with `test`
# also the tests' own (the pinned Claude Code, the phone tests' browser driver). A folder is
# installed again whenever what it holds differs from its lock (as-locked.mjs compares them),
# not by the files' times: a checkout can leave a lock older than packages of another version.
dirs=(ui)
[ "${1:-}" = test ] && dirs=(tests/claude tests/phone)
for dir in "${dirs[@]}"; do
  if [ -f "$dir/package-lock.json" ]; then
    if [ ! -d "$dir/node_modules" ] || ! node scripts/as-locked.mjs "$dir"; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    fi
  fi
done
