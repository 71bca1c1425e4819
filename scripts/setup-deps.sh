#!/usr/bin/env bash
# Installs the Debian packages (and npm packages) that one or more tiers need:
#
#   setup-deps.sh [TIER...]     (default: test)
#
#   build    building and running the host (scripts/install.sh)
#   test     build, and every test of scripts/test.sh (the lab, the browser
#            test, fuzzing), with the lab's and the browser test's npm packages
#   package  build, and making and checking the Debian package
#   windows  the MinGW-w64 cross build and Wine
#
# Lists: scripts/packages/TIER.txt, and for the test tier also every
# scripts/packages/test-*.txt (one package a line; # starts a comment).
# Idempotent; quick when all is present.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
lists="$here/scripts/packages"

tiers=("$@")
((${#tiers[@]})) || tiers=(test)
files=()
npm_needed=0
for tier in "${tiers[@]}"; do
  case "$tier" in
    build) files+=("$lists/build.txt") ;;
    test) files+=("$lists/build.txt" "$lists/test.txt" "$lists"/test-*.txt); npm_needed=1 ;;
    package) files+=("$lists/build.txt" "$lists/package.txt") ;;
    windows) files+=("$lists/windows.txt") ;;
    *) echo "setup-deps.sh: unknown tier \"$tier\" (build, test, package, windows)" >&2; exit 2 ;;
  esac
done

PACKAGES=()
for f in "${files[@]}"; do
  while read -r p; do [ -n "$p" ] && [ "${p#\#}" = "$p" ] && PACKAGES+=("$p"); done < "$f"
done
# Node.js may come from another source that bundles npm; add Debian's only when absent.
if ((npm_needed)) && ! command -v npm >/dev/null 2>&1; then PACKAGES+=(nodejs npm); fi

need_install=()
for p in $(printf '%s\n' "${PACKAGES[@]}" | sort -u); do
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

# npm packages for the lab's Cast receiver.
if ((npm_needed)) && [ -f "$here/tests/lab/package.json" ] && [ ! -d "$here/tests/lab/node_modules" ]; then
  (cd "$here/tests/lab" && npm install --no-audit --no-fund --silent)
fi
