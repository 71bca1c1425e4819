#!/usr/bin/env bash
# Builds a release host and the benchmark programs in build-bench/, runs every
# benchmark and writes bench/RESULTS.md. Options go to bench/run.py
# (--quick for fewer repetitions, --only 1,2 for some benchmarks).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${LUMEWAY_BENCH_BUILD:-$here/build-bench}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DLUMEWAY_TESTS=OFF -DLUMEWAY_BENCH=ON >/dev/null
ninja -C "$build" -j "${BUILD_JOBS:-2}" lumeway-host bench_floor bench_floor_linked bench_channel
# Debian's python3, whatever python3 comes first on PATH.
exec timeout 3600 /usr/bin/python3 "$here/bench/run.py" --build "$build" "$@"
