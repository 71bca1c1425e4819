#!/usr/bin/env bash
# Builds and runs the unit tests under ASan+UBSan and under TSan:
#   sanitizer-tests.sh [address] [thread]     (default: both)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
source scripts/sanitizer-env.sh
kinds=("$@")
((${#kinds[@]})) || kinds=(address thread)
for kind in "${kinds[@]}"; do
  bash scripts/sanitizer-build.sh "$kind"
  (cd "build-$kind" && ctest --output-on-failure -j "$(nproc)" --timeout 900)
done
