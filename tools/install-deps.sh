#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Safe to run again.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache make pkg-config git clang-format-14
  clang-16 libclang-rt-16-dev
  libboost1.81-dev
  libcurl4-openssl-dev libssl-dev ca-certificates openssl curl
  libicu-dev libre2-dev libsqlite3-dev libfmt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev nlohmann-json3-dev tzdata
  libbrotli-dev brotli
  subversion
  libgtk-3-dev libwebkit2gtk-4.1-dev chromium
  xvfb dbus xdotool openbox libx11-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
else
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  echo "install-deps: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The desktop page's packages, exactly as its lock file names them (never a browser download), when they
# are missing or older than the lock file.
ui="$(dirname "$0")/../Source/Desktop/ui"
if [ -f "$ui/package-lock.json" ] && { [ ! -f "$ui/node_modules/.package-lock.json" ] ||
  [ "$ui/package-lock.json" -nt "$ui/node_modules/.package-lock.json" ]; }; then
  echo "install-deps: npm ci for the desktop page"
  (cd "$ui" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
fi
