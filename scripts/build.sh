#!/usr/bin/env bash
# Configures and builds one build folder: build.sh DIR [extra cmake args...]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; shift
werror=()
if [ "${LUMEWAY_WERROR:-0}" = 1 ]; then werror=(-DLUMEWAY_WERROR=ON); fi
cmake -S "$here" -B "$dir" -G Ninja "${werror[@]}" "$@" >/dev/null
ninja -C "$dir" -j "${BUILD_JOBS:-2}"
