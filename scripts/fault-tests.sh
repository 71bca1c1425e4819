#!/usr/bin/env bash
# The fault and load tests (tests/lab/test_faults_*.py) against the host
# built with ASan+UBSan and with TSan, both runs side by side (each lab test
# has network namespaces of its own):
#   fault-tests.sh [address] [thread]     (default: both)
# scripts/test.sh runs them against the plain build with the rest of the lab.
# Needs root, like every lab test. FAULT_JOBS: tests at once in each run.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
source scripts/sanitizer-env.sh
kinds=("$@")
((${#kinds[@]})) || kinds=(address thread)
jobs="${FAULT_JOBS:-$(nproc)}"
for kind in "${kinds[@]}"; do bash scripts/sanitizer-build.sh "$kind"; done

work="$(mktemp -d "${TMPDIR:-/tmp}/lumeway-fault-tests.XXXXXX")"
trap 'rm -rf "$work"' EXIT
run_kind() {
  local kind="$1" reports="$work/reports-$1"
  mkdir -p "$reports"
  # The proxy and upload processes have no standard error to report on:
  # every process of the run writes its sanitizer reports to files here.
  ASAN_OPTIONS="$ASAN_OPTIONS:log_path=$reports/asan" \
  UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$reports/ubsan" \
  TSAN_OPTIONS="$TSAN_OPTIONS:log_path=$reports/tsan" \
  LUMEWAY_HOST="$here/build-$kind/lumeway-host" /usr/bin/python3 -m pytest -v -n "$jobs" \
    --durations=5 tests/lab/test_faults_*.py
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports from the $kind build:" >&2
    tail -n 80 "$reports"/* >&2
    return 1
  fi
}
pids=()
for kind in "${kinds[@]}"; do
  run_kind "$kind" >"$work/$kind.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!kinds[@]}"; do
  kind="${kinds[$i]}" rc=0
  wait "${pids[$i]}" || rc=$?
  echo "---- fault and load tests against build-$kind/lumeway-host (exit $rc)"
  cat "$work/$kind.log"
  ((rc == 0)) || failed=1
done
exit "$failed"
