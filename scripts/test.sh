#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs every test: unit tests, the
# real-browser test, then the network-namespace lab tests (which need root;
# they skip otherwise). Each tier prints a heading and its elapsed time.
#
# LAB_JOBS: how many lab tests run at once (default: twice the cores, at
# most 8; each test has network namespaces of its own, and most of a lab
# test's time is spent waiting on its peers).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
source scripts/tier.sh
started=$SECONDS
jobs="$(nproc)"
lab_jobs="${LAB_JOBS:-$((jobs * 2 > 8 ? 8 : jobs * 2))}"

tier "dependencies" bash scripts/setup-deps.sh test
tier "build (build/, RelWithDebInfo)" bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
tier "unit tests" bash -c "cd build && ctest --output-on-failure -j $jobs --timeout 600"
tier "browser test" env LUMEWAY_HOST="$here/build/lumeway-host" bash scripts/browser-test.sh
tier "lab ($lab_jobs at a time)" env LUMEWAY_HOST="$here/build/lumeway-host" \
  /usr/bin/python3 -m pytest -v -n "$lab_jobs" --durations=15 tests/lab
echo
echo "=== every tier passed in $(tier_format_seconds $((SECONDS - started)))"
