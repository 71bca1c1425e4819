#!/usr/bin/env bash
# Real-browser test: Debian's Chromium (headless, off the network) loads the
# test extension, which talks to lumeway-host over native messaging.
# LUMEWAY_HOST picks the host binary (default build/lumeway-host, built here
# when missing).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1  # the system's Chromium is used
dir=tests/browser
# npm install only when the lock file changed since the last install.
if [ ! -f "$dir/node_modules/.package-lock.json" ] || \
   [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
  (cd "$dir" && npm install --no-audit --no-fund --silent)
fi

host="${LUMEWAY_HOST:-$here/build/lumeway-host}"
if [ ! -x "$host" ]; then
  cmake -S . -B build -G Ninja >/dev/null
  ninja -C build lumeway-host
fi
LUMEWAY_HOST="$host" node "$dir/run.mjs"
