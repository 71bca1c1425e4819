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
servers=""
cleanup() {
  wineserver -k >/dev/null 2>&1 || true  # this prefix's server only
  if [ -n "$servers" ]; then kill "$servers" 2>/dev/null || true; fi
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

# The prefix is made once, before the tests, so that no test's time limit
# pays for it.
start=$SECONDS
timeout 300 wineboot -i >"$dir/wineboot.log" 2>&1
echo "windows-tests: Wine prefix ready in $((SECONDS - start)) s"
# The HTTP client's and the Cast TLS stream's tests talk to loopback servers
# (tests/tools/http_test_servers.py) with certificates made for this run;
# their ports and CA files reach the tests through the environment, as Windows
# paths (Wine's drive Z: is /).
certs="$WINEPREFIX/http-test"
mkdir -p "$certs"
python3 tests/tools/http_test_servers.py "$certs" >"$dir/http-test-servers.log" 2>&1 &
servers=$!
for _ in $(seq 100); do
  [ -s "$certs/ports" ] || ! kill -0 "$servers" 2>/dev/null && break
  sleep 0.1
done
if [ ! -s "$certs/ports" ]; then
  cat "$dir/http-test-servers.log" >&2
  echo "windows-tests: the HTTP test servers did not start" >&2
  exit 1
fi
read -r http_port https_port closed_port cast_tls_port silent_port full_port <"$certs/ports"
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
export LUMEWAY_TEST_HTTP_PORT="$http_port" LUMEWAY_TEST_HTTPS_PORT="$https_port"
export LUMEWAY_TEST_CLOSED_PORT="$closed_port" LUMEWAY_TEST_CAST_TLS_PORT="$cast_tls_port"
export LUMEWAY_TEST_SILENT_PORT="$silent_port" LUMEWAY_TEST_FULL_PORT="$full_port"
LUMEWAY_TEST_CA="$(windows_path "$certs/ca.pem")"
LUMEWAY_TEST_OTHER_CA="$(windows_path "$certs/other-ca.pem")"
export LUMEWAY_TEST_CA LUMEWAY_TEST_OTHER_CA
# No proxy between the tests and loopback.
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY SSL_CERT_FILE

(cd "$dir" && ctest --output-on-failure -j2 --timeout 300)

# LumewaySetup.exe installed and uninstalled silently in this prefix.
timeout 600 bash tests/windows/installer_test.sh "$dir"

# Under Wine in the network-namespace lab (root): discovery against
# python3-zeroconf and gmediarender, and lumeway-host.exe against the same
# peers as the Linux host's lab tests (which ran before: they built the Linux
# host these tests compare replies with, and the castv2 receiver's modules).
# Each run starts its own wineserver inside the namespace (Winsock's sockets
# live in the server), so this prefix's server is ended first.
if [ "$(id -u)" = 0 ]; then
  wineserver -k >/dev/null 2>&1 || true
  LUMEWAY_WINDOWS_BUILD="$dir" timeout 600 /usr/bin/python3 -m pytest -q \
    tests/lab/test_windows_discovery_lab.py tests/lab/test_windows_host_lab.py
else
  echo "windows-tests: not root, the Wine lab tests did not run" >&2
fi
