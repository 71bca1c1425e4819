#!/usr/bin/env bash
# Cross-builds the Windows programs and unit tests with MinGW-w64 (installs
# what it needs first on a fresh Debian machine):
#
#   bash scripts/build-windows.sh [DIR] [extra cmake args...]
#
# DIR defaults to build-win/. The libraries built from source for Windows
# (GoogleTest from Debian's googletest, Expat from Debian's source package)
# go to DIR/deps and are rebuilt only when their version changes.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
dir="$(realpath -m "${1:-build-win}")"
(($#)) && shift
toolchain="$here/cmake/mingw-w64-x86_64.cmake"
deps="$dir/deps"
jobs="${BUILD_JOBS:-2}"

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

need=()
while read -r p; do
  [ -n "$p" ] && [ "${p#\#}" = "$p" ] || continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done <"$here/scripts/packages/windows.txt"
if ((${#need[@]})); then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

mkdir -p "$deps"
# A library is rebuilt when its version or the toolchain file changes.
stamp_of() { echo "$1 $(sha256sum "$toolchain" | cut -c1-16)"; }
up_to_date() { [ -f "$deps/$1.stamp" ] && [ "$(cat "$deps/$1.stamp")" = "$(stamp_of "$2")" ]; }

# build_dep NAME VERSION SOURCE_DIR [cmake args...]: a static library into deps.
build_dep() {
  local name="$1" version="$2" src="$3"
  shift 3
  cmake -S "$src" -B "$deps/build-$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" -DBUILD_SHARED_LIBS=OFF \
    "$@" >"$deps/build-$name.log"
  ninja -C "$deps/build-$name" -j "$jobs" install >>"$deps/build-$name.log"
  rm -rf "$deps/build-$name"
  stamp_of "$version" >"$deps/$name.stamp"
}

gtest_version="$(dpkg-query -W -f='${Version}' googletest)"
if ! up_to_date googletest "$gtest_version"; then
  build_dep googletest "$gtest_version" /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
fi

# Expat from Debian's source package (deb-src entries for the main archive
# are added when missing).
debian_source() {
  local name="$1" version
  if [ -z "$(apt-cache showsrc "$name" 2>/dev/null)" ]; then
    . /etc/os-release
    printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s %s-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$VERSION_CODENAME" "$VERSION_CODENAME" | $SUDO tee /etc/apt/sources.list.d/lumeway-deb-src.sources >/dev/null
    $SUDO apt-get update -qq
  fi
  version="$(apt-cache showsrc "$name" | sed -n 's/^Version: //p' | sort -V | tail -n1)"
  echo "$version"
}
expat_version="$(debian_source expat)"
if ! up_to_date expat "$expat_version"; then
  rm -rf "$deps/src-expat"
  mkdir -p "$deps/src-expat"
  (cd "$deps/src-expat" && apt-get source -qq "expat=$expat_version" >/dev/null)
  src="$(dirname "$(find "$deps/src-expat" -maxdepth 3 -name CMakeLists.txt | sort | head -n1)")"
  # Debian's security patches test "XML_DTD == 1", as its autotools build
  # defines it; expat's CMake build defines it empty.
  sed -i 's/^#cmakedefine XML_DTD$/#cmakedefine XML_DTD 1/' "$src/expat_config.h.cmake"
  build_dep expat "$expat_version" "$src" -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF \
    -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_SHARED_LIBS=OFF
  rm -rf "$deps/src-expat"
fi

werror=()
if [ "${LUMEWAY_WERROR:-0}" = 1 ]; then werror=(-DLUMEWAY_WERROR=ON); fi
cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DLUMEWAY_WINDOWS_DEPS="$deps" -DCMAKE_PREFIX_PATH="$deps" "${werror[@]}" "$@" >/dev/null
ninja -C "$dir" -j "$jobs"
