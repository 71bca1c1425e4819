#!/usr/bin/env bash
# Builds and runs the unit tests under ASan+UBSan and under TSan.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
for kind in address thread; do
  bash scripts/build.sh "build-$kind" -DCMAKE_BUILD_TYPE=Debug -DLUMEWAY_SANITIZE=$kind
  (cd "build-$kind" && ctest --output-on-failure -j2 --timeout 900 -LE lab)
done
