#!/usr/bin/env bash
# Configures and builds one build folder: build.sh DIR [extra cmake args...]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; shift
cmake -S "$here" -B "$dir" -G Ninja "$@" >/dev/null
ninja -C "$dir" -j "${BUILD_JOBS:-2}"
