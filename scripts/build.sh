#!/usr/bin/env bash
# Configures and builds one build folder: build.sh DIR [extra cmake args...]
#
# Uses every core (BUILD_JOBS to change that) and, where Debian's ccache is
# installed, compiles through it with the cache in .ccache/ of this checkout
# (CCACHE_DIR to put it elsewhere), so that a build repeated with the same
# flags, in this folder or another, takes its objects from there.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; shift
source "$here/scripts/build-env.sh"
werror=()
if [ "${LUMEWAY_WERROR:-0}" = 1 ]; then werror=(-DLUMEWAY_WERROR=ON); fi
cmake -S "$here" -B "$dir" -G Ninja "${werror[@]}" "${compiler_launcher[@]}" "$@" >/dev/null
ninja -C "$dir" -j "$build_jobs"
