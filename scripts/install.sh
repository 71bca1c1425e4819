#!/usr/bin/env bash
# Builds a release binary and installs it for the current user.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/setup-deps.sh
bash scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release -DLUMEWAY_TESTS=OFF
prefix="${LUMEWAY_PREFIX:-$HOME/.local}"
cmake --install build-release --prefix "$prefix" >/dev/null
echo "installed $prefix/bin/lumeway-host"
