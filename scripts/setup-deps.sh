#!/usr/bin/env bash
# Installs every Debian package (and the npm packages of the test lab) that
# building and testing the host needs. Idempotent; quick when all is present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build g++ clang clang-format libclang-rt-14-dev
  pkg-config nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libexpat1-dev
  libboost-dev libre2-dev libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 iputils-ping procps psmisc curl openssl ca-certificates
  nginx-light gmediarender gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-tools ffmpeg
  python3 python3-pytest python3-zeroconf python3-pychromecast python3-protobuf
  chromium chromium-driver
)
# Node.js may come from another source that bundles npm; add Debian's only when absent.
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(nodejs npm); fi

# Each subsystem may add a list of its own: one package a line.
here_pkgs="$(cd "$(dirname "$0")" && pwd)/packages"
for f in "$here_pkgs"/*.txt; do
  [ -e "$f" ] || continue
  while read -r p; do [ -n "$p" ] && [ "${p#\#}" = "$p" ] && PACKAGES+=("$p"); done < "$f"
done

need_install=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    need_install+=("$p")
  fi
done

if ((${#need_install[@]})); then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${need_install[@]}"
fi

# npm packages for the lab's Cast receiver and the browser test.
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ -f "$here/tests/lab/package.json" ] && [ ! -d "$here/tests/lab/node_modules" ]; then
  (cd "$here/tests/lab" && npm install --no-audit --no-fund --silent)
fi
