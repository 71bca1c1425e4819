#!/usr/bin/env bash
# Builds the Windows programs and unit tests (scripts/build-windows.sh, which
# installs what it needs) and runs the tests under Wine, in a Wine prefix of
# their own made for this run and removed after it.
#
#   bash scripts/windows-tests.sh [DIR]      (DIR defaults to build-win/)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
dir="$(realpath -m "${1:-build-win}")"

bash scripts/build-windows.sh "$dir"

WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/lumeway-wine.XXXXXX")"
export WINEPREFIX
# Wine's own messages off; no Mono or Gecko installer prompts (the tests
# need neither .NET nor HTML).
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k >/dev/null 2>&1 || true  # this prefix's server only
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

# The prefix is made once, before the tests, so that no test's time limit
# pays for it.
start=$SECONDS
timeout 300 wineboot -i >"$dir/wineboot.log" 2>&1
echo "windows-tests: Wine prefix ready in $((SECONDS - start)) s"
(cd "$dir" && ctest --output-on-failure -j2 --timeout 300)

# Discovery under Wine in the network-namespace lab (root), against
# python3-zeroconf and gmediarender. Each run starts its own wineserver
# inside the namespace (Winsock's sockets live in the server), so this
# prefix's server is ended first.
if [ "$(id -u)" = 0 ]; then
  wineserver -k >/dev/null 2>&1 || true
  LUMEWAY_WINDOWS_BUILD="$dir" timeout 600 /usr/bin/python3 -m pytest -q \
    tests/lab/test_windows_discovery_lab.py
else
  echo "windows-tests: not root, the Wine lab tests did not run" >&2
fi
