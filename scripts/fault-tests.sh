#!/usr/bin/env bash
# The fault and load tests (tests/lab/test_faults_*.py) against the host
# built with ASan+UBSan and with TSan. scripts/test.sh runs them against the
# plain build with the rest of the lab. Needs root, like every lab test.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
source scripts/sanitizer-env.sh
for kind in address thread; do
  bash scripts/build.sh "build-$kind" -DCMAKE_BUILD_TYPE=Debug -DLUMEWAY_SANITIZE=$kind
  echo "fault and load tests against build-$kind/lumeway-host"
  # The proxy and upload processes have no standard error to report on:
  # every process of the run writes its sanitizer reports to files here.
  reports="$(mktemp -d)"
  ASAN_OPTIONS="$ASAN_OPTIONS:log_path=$reports/asan" \
  UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$reports/ubsan" \
  TSAN_OPTIONS="$TSAN_OPTIONS:log_path=$reports/tsan" \
  LUMEWAY_HOST="$here/build-$kind/lumeway-host" /usr/bin/python3 -m pytest -q tests/lab/test_faults_*.py
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports from the $kind build:" >&2
    tail -n 80 "$reports"/* >&2
    exit 1
  fi
  rm -rf "$reports"
done
