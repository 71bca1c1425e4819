#!/usr/bin/env bash
# Removes what scripts/install.sh installed at a prefix, following the list it
# kept in <prefix>/share/lumeway/installed-files: those files, then those of
# the folders it created that are empty now. The data folder (settings, log)
# is the user's and stays.
#
#   bash scripts/uninstall.sh [--system] [--prefix DIR] [--quiet]
set -euo pipefail

die() { echo "uninstall.sh: $*" >&2; exit 1; }
prefix="${LUMEWAY_PREFIX:-}"; system=0; quiet=0
while (($#)); do
  case "$1" in
    --system) system=1 ;;
    --quiet) quiet=1 ;;
    --prefix) [ $# -ge 2 ] || die "--prefix needs a folder"; prefix="$2"; shift ;;
    --prefix=*) prefix="${1#*=}" ;;
    -h|--help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option $1" ;;
  esac
  shift
done
if [ -z "$prefix" ]; then
  if ((system)); then prefix=/usr/local; else prefix="$HOME/.local"; fi
fi
record="$prefix/share/lumeway/installed-files"
[ -f "$record" ] || die "nothing recorded in $record (installed with another --prefix?)"

files=(); dirs=()
while IFS= read -r line || [ -n "$line" ]; do
  case "$line" in
    "file /"*) files+=("${line#file }") ;;
    "dir /"*) dirs+=("${line#dir }") ;;
    "") ;;
    *) die "unexpected line in $record: $line" ;;
  esac
done < "$record"

for f in "${files[@]}"; do
  if [ -f "$f" ] || [ -L "$f" ]; then
    rm -f -- "$f"
    ((quiet)) || echo "removed $f"
  fi
done
# Newest folder first, so children go before their parents.
for ((i = ${#dirs[@]} - 1; i >= 0; i--)); do
  d="${dirs[i]}"
  if [ -d "$d" ] && rmdir -- "$d" 2>/dev/null; then ((quiet)) || echo "removed $d/"; fi
done
