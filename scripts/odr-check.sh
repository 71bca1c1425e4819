#!/usr/bin/env bash
# Builds every program, test and benchmark with link-time optimisation so that
# two different classes (or functions) of one name anywhere in the tree fail
# the build instead of the program. Unoptimised: only the check matters here.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
dir="${ODR_BUILD_DIR:-$here/build-odr}"
bash "$here/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
  -DLUMEWAY_ODR_CHECK=ON -DLUMEWAY_TESTS=ON -DLUMEWAY_BENCH=ON
echo "odr-check: no two definitions of one name differ"
