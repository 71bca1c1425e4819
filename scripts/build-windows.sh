#!/usr/bin/env bash
# Cross-builds the Windows programs and unit tests with MinGW-w64 (installs
# what it needs first on a fresh Debian machine):
#
#   bash scripts/build-windows.sh [DIR] [extra cmake args...]
#
# DIR defaults to build-win/; it ends with the installer DIR/LumewaySetup.exe
# (scripts/windows-installer.sh). The libraries built from source for Windows
# (GoogleTest from Debian's googletest, Expat and RE2 from Debian's source
# packages) go to DIR/deps and are rebuilt only when their version or the
# toolchain file changes.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
dir="$(realpath -m "${1:-build-win}")"
(($#)) && shift
toolchain="$here/cmake/mingw-w64-x86_64.cmake"
deps="$dir/deps"
source "$here/scripts/build-env.sh"
jobs="$build_jobs"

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
  local log="$deps/build-$name.log"
  if ! cmake -S "$src" -B "$deps/build-$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" -DBUILD_SHARED_LIBS=OFF "${compiler_launcher[@]}" \
    "$@" >"$log" 2>&1 || ! ninja -C "$deps/build-$name" -j "$jobs" install >>"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "build-windows.sh: building $name for Windows failed (log: $log)" >&2
    exit 1
  fi
  rm -rf "$deps/build-$name"
  stamp_of "$version" >"$deps/$name.stamp"
}

gtest_version="$(dpkg-query -W -f='${Version}' googletest)"
if ! up_to_date googletest "$gtest_version"; then
  build_dep googletest "$gtest_version" /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
fi

# Debian's source packages (deb-src entries for the main archive are added
# when missing): the newest version Debian has of NAME.
debian_source_version() {
  local name="$1"
  if [ -z "$(apt-cache showsrc "$name" 2>/dev/null)" ]; then
    . /etc/os-release
    printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s %s-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$VERSION_CODENAME" "$VERSION_CODENAME" | $SUDO tee /etc/apt/sources.list.d/lumeway-deb-src.sources >/dev/null
    $SUDO apt-get update -qq >/dev/null
  fi
  apt-cache showsrc "$name" | sed -n 's/^Version: //p' | sort -V | tail -n1
}

# build_debian_source NAME PREPARE [cmake args...]: fetches and unpacks NAME
# (Debian's patches applied), runs the function PREPARE in the folder of its
# top CMakeLists.txt, and builds it into deps unless it is there already.
build_debian_source() {
  local name="$1" prepare="$2" version src
  shift 2
  version="$(debian_source_version "$name")"
  up_to_date "$name" "$version" && return 0
  rm -rf "$deps/src-$name"
  mkdir -p "$deps/src-$name"
  (cd "$deps/src-$name" && apt-get source -qq "$name=$version" >/dev/null 2>&1)
  src="$(find "$deps/src-$name" -maxdepth 3 -name CMakeLists.txt -printf '%d %h\n' | sort -n |
    head -n1 | cut -d' ' -f2-)"
  [ -n "$src" ] || { echo "build-windows.sh: no CMakeLists.txt in the $name source" >&2; exit 1; }
  (cd "$src" && "$prepare")
  build_dep "$name" "$version" "$src" "$@"
  rm -rf "$deps/src-$name"
}

# Debian's security patches test "XML_DTD == 1", as its autotools build
# defines it; expat's CMake build defines it empty.
prepare_expat() { sed -i 's/^#cmakedefine XML_DTD$/#cmakedefine XML_DTD 1/' expat_config.h.cmake; }
build_debian_source expat prepare_expat -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF \
  -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_SHARED_LIBS=OFF

# Debian's source leaves out RE2's generated tables; they are made from
# Debian's Unicode data, as Debian's own build does.
prepare_re2() {
  perl re2/make_perl_groups.pl >re2/perl_groups.cc
  python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc
  python3 re2/make_unicode_groups.py >re2/unicode_groups.cc
}
build_debian_source re2 prepare_re2 -DRE2_BUILD_TESTING=OFF

werror=()
if [ "${LUMEWAY_WERROR:-0}" = 1 ]; then werror=(-DLUMEWAY_WERROR=ON); fi
cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" "${compiler_launcher[@]}" \
  -DLUMEWAY_WINDOWS_DEPS="$deps" -DCMAKE_PREFIX_PATH="$deps" "${werror[@]}" "$@" >/dev/null
ninja -C "$dir" -j "$jobs"
# The per-user installer, LumewaySetup.exe, from what was built.
bash "$here/scripts/windows-installer.sh" "$dir"
