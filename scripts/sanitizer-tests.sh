#!/usr/bin/env bash
# Builds and runs the unit tests under ASan+UBSan and under TSan.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
source scripts/sanitizer-env.sh
for kind in address thread; do
  bash scripts/build.sh "build-$kind" -DCMAKE_BUILD_TYPE=Debug -DLUMEWAY_SANITIZE=$kind
  (cd "build-$kind" && ctest --output-on-failure -j2 --timeout 900)
done
