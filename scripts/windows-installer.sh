#!/usr/bin/env bash
# Builds the per-user Windows installer LumewaySetup.exe from the programs of
# a Windows build (packaging/windows/lumeway.nsi, Debian's makensis):
#
#   bash scripts/windows-installer.sh [DIR] [PROGRAM.exe...]
#
# DIR is the Windows build folder (default build-win/); the installer is
# written there. The programs default to DIR's lumeway-cli.exe and, once it
# is built, lumeway-host.exe. Extension ids for "allowed_origins": the
# LUMEWAY_EXTENSION_IDS environment variable (blanks or commas between ids),
# else lumeway-cli's default.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
die() { echo "windows-installer.sh: $*" >&2; exit 1; }
dir="$(realpath -m "${1:-build-win}")"
(($#)) && shift
command -v makensis >/dev/null || die "makensis is missing (Debian package nsis)"

programs=("$@")
if ((${#programs[@]} == 0)); then
  programs=("$dir/lumeway-cli.exe")
  [ -f "$dir/lumeway-host.exe" ] && programs+=("$dir/lumeway-host.exe")
fi
names=" "
for p in "${programs[@]}"; do
  [ -f "$p" ] || die "no such program: $p"
  names+="$(basename "$p") "
done
[[ "$names" == *" lumeway-cli.exe "* ]] || die "the installer needs lumeway-cli.exe (it registers the host)"

version="$(sed -n 's/.*APP_VERSION = "\([0-9]*\.[0-9]*\.[0-9]*\)";.*/\1/p' src/base/version.h)"
[ -n "$version" ] || die "no APP_VERSION in src/base/version.h"

ids=""
if [ -n "${LUMEWAY_EXTENSION_IDS:-}" ]; then
  for id in $(tr ',' ' ' <<<"$LUMEWAY_EXTENSION_IDS"); do
    [[ "$id" =~ ^[a-p]{32}$ ]] || die "not an extension id: \"$id\" (32 letters a to p)"
    ids+="${ids:+,}$id"
  done
fi

work="$dir/installer"
mkdir -p "$work"
: >"$work/files.nsh"
: >"$work/unfiles.nsh"
# The installed programs without their debugging symbols (the build keeps
# them, for a debugger and for crash addresses).
mkdir -p "$work/programs"
for p in "${programs[@]}"; do
  [[ "$p" != *'"'* ]] || die "a quote in a path: $p"
  x86_64-w64-mingw32-strip -o "$work/programs/$(basename "$p")" "$p"
  printf 'File "%s"\n' "$work/programs/$(basename "$p")" >>"$work/files.nsh"
  printf 'Delete "$INSTDIR\\%s"\n' "$(basename "$p")" >>"$work/unfiles.nsh"
done

defines=(-DVERSION="$version" -DOUTFILE="$dir/LumewaySetup.exe" -DFILES="$work/files.nsh"
  -DUNFILES="$work/unfiles.nsh")
[ -n "$ids" ] && defines+=(-DEXTENSION_IDS="$ids")
if ! makensis -V2 -WX "${defines[@]}" packaging/windows/lumeway.nsi >"$work/makensis.log" 2>&1; then
  cat "$work/makensis.log" >&2
  die "makensis failed"
fi
names="${names# }"
echo "$dir/LumewaySetup.exe (${names% })"
