#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs every test: unit tests, the
# real-browser test, then the network-namespace lab tests (which need root;
# they skip otherwise).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/setup-deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build && ctest --output-on-failure -j2 --timeout 600)
LUMEWAY_HOST="$here/build/lumeway-host" bash scripts/browser-test.sh
LUMEWAY_HOST="$here/build/lumeway-host" /usr/bin/python3 -m pytest -q tests/lab
