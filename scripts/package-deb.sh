#!/usr/bin/env bash
# Builds the release binaries and the Debian package lumeway-host with CPack
# (installs what it needs first on a fresh Debian machine).
#
#   bash scripts/package-deb.sh [--extension-id ID]... [--out DIR] [--no-deps]
#
# The package holds /usr/bin/lumeway-host, /usr/bin/lumeway-cli and the
# manifest com.lumeway.host.json in the system folders of Chromium, Google
# Chrome (also read by Brave) and Microsoft Edge. Extension ids for
# "allowed_origins": --extension-id (repeatable) or LUMEWAY_EXTENSION_IDS (ids
# separated by blanks or commas), as with scripts/install.sh; the default is
# the id of the extension in tests/browser/extension. The .deb goes to DIR
# (default build-deb/); its path is the last line printed.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
umask 022

DEFAULT_EXTENSION_ID="jhkocpapehilhcgoboackiapdkkgpodn"
die() { echo "package-deb.sh: $*" >&2; exit 1; }

deps=1; out="$here/build-deb"; ids=()
while (($#)); do
  case "$1" in
    --no-deps) deps=0 ;;
    --out) [ $# -ge 2 ] || die "--out needs a folder"; out="$2"; shift ;;
    --out=*) out="${1#*=}" ;;
    --extension-id) [ $# -ge 2 ] || die "--extension-id needs an id"; ids+=("$2"); shift ;;
    --extension-id=*) ids+=("${1#*=}") ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
  shift
done
if ((${#ids[@]} == 0)); then ids=("${LUMEWAY_EXTENSION_IDS:-$DEFAULT_EXTENSION_ID}"); fi
id_list="$(printf '%s ' "${ids[@]}" | tr ',' ' ')"

if ((deps)); then bash scripts/setup-deps.sh package; fi

# The build's own folder, so that an earlier build's cache (another id list,
# a test build's options) never leaks into the package.
build="$here/build-deb-work"
# Debian's hardening flags; the dates in the package come from the last commit.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git -C "$here" rev-parse --git-dir >/dev/null 2>&1; then
  SOURCE_DATE_EPOCH="$(git -C "$here" log -1 --format=%ct)"
  export SOURCE_DATE_EPOCH
fi
# Expat, RE2 and the C++ runtime are linked as Debian's shared libraries
# (LUMEWAY_LEAN_LINK=OFF): the host parses what the network sends with them,
# and Debian's security updates of those libraries must reach it.
bash scripts/build.sh "$build" \
  -DCMAKE_BUILD_TYPE=Release -DLUMEWAY_TESTS=OFF -DLUMEWAY_DEB=ON -DLUMEWAY_LEAN_LINK=OFF \
  "-DLUMEWAY_EXTENSION_IDS=$id_list" \
  "-DCMAKE_C_FLAGS=$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)"

mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
version="$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")"
deb="$out/lumeway-host_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || die "cpack made no $deb"
echo "$deb"
