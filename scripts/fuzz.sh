#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) and runs each one for
# FUZZ_SECONDS (default 60) from its seeds in fuzz/seeds/<name>/.
#
# Any finding fails the run: a crash, a sanitizer report, a leak, an input
# that takes longer than 10 s, more than 2 GiB of memory, or a target that
# does not end in time. Every target runs even after a finding; the inputs
# that caused findings are kept in build-fuzz/findings/ (turn each into a seed
# or a unit test once fixed). Targets run side by side, one per core
# (FUZZ_JOBS to change that), each for its full time. A summary with the
# executions of each target ends the output.
#
#   FUZZ_SECONDS=45 bash scripts/fuzz.sh          every target, 45 s each
#   FUZZ_TARGETS="channel cast_frame" bash scripts/fuzz.sh
#   bash scripts/fuzz.sh --build-only             the targets, not run
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
seconds="${FUZZ_SECONDS:-60}"
build="build-fuzz"

if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ is needed (apt-get install clang)" >&2
  exit 1
fi
# Line tables are all a finding's stack trace needs.
CC=clang CXX=clang++ bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  -DLUMEWAY_SANITIZE=fuzz -DLUMEWAY_FUZZ=ON -DLUMEWAY_TESTS=OFF
[ "${1:-}" = --build-only ] && exit 0

if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for src in fuzz/*_fuzz.cpp; do
    name="$(basename "$src" _fuzz.cpp)"
    targets+=("$name")
  done
fi

# Undefined behaviour is only reported unless told to halt; a finding must
# end the target so that libFuzzer keeps the input.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

mkdir -p "$build/findings" "$build/logs"

# Runs one target and leaves its summary row in $build/logs/<name>.row; a
# finding is reported on standard error as it ends.
fuzz_one() {
  local name="$1"
  local binary="$build/fuzz/${name}_fuzz"
  local seeds="fuzz/seeds/$name"
  local corpus="$build/corpus/$name"
  local log="$build/logs/$name.log"
  local row="$build/logs/$name.row"
  if [ ! -x "$binary" ]; then
    echo "fuzz.sh: no target $binary (is there a fuzz/${name}_fuzz.cpp?)" >&2
    printf '%-18s %12s  %s\n' "$name" "-" "NOT BUILT" >"$row"
    return
  fi
  mkdir -p "$corpus"
  local dirs=("$corpus")
  [ -d "$seeds" ] && dirs+=("$seeds")
  echo "fuzzing $name for ${seconds}s"
  local rc=0
  # New inputs go to the first folder only; the seeds are just read.
  # -close_fd_mask=3 keeps the code's own log lines out of the output;
  # libFuzzer's report of a finding still appears.
  timeout --kill-after=10 "$((seconds + 120))" "$binary" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$name-" "${dirs[@]}" \
    >"$log" 2>&1 || rc=$?
  local runs result
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  if [ "$rc" -eq 0 ]; then
    result="ok"
  else
    if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
      result="FAILED: did not end in time"
    else
      result="FAILED (exit $rc)"
    fi
    {
      echo "---- $name: end of $log"
      tail -60 "$log"
      for artifact in "$build/findings/$name-"*; do
        [ -f "$artifact" ] || continue
        echo "---- input kept in $artifact (first 256 bytes):"
        od -A x -t x1z -N 256 "$artifact" || true
      done
    } >&2
  fi
  printf '%-18s %12s  %s\n' "$name" "${runs:-?}" "$result" >"$row"
}

# Each target is one thread of work, so as many run at once as there are
# cores (FUZZ_JOBS to change it); each still gets its full time.
jobs="${FUZZ_JOBS:-$(nproc)}"
running=0
for name in "${targets[@]}"; do
  rm -f "$build/logs/$name.row"
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$name" &
  running=$((running + 1))
done
wait

failed=0
summary=()
for name in "${targets[@]}"; do
  row="$build/logs/$name.row"
  if [ -f "$row" ]; then
    summary+=("$(cat "$row")")
  else
    summary+=("$(printf '%-18s %12s  %s' "$name" "?" "FAILED: no result")")
  fi
  case "${summary[-1]}" in *"  ok") ;; *) failed=1 ;; esac
done

echo
echo "fuzz target        executions  result (${seconds}s each, $jobs at a time)"
printf '%s\n' "${summary[@]}"
exit "$failed"
