#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) and runs each one for
# FUZZ_SECONDS (default 60) from its seeds in fuzz/seeds/<name>/.
#
# Any finding fails the run: a crash, a sanitizer report, a leak, an input
# that takes longer than 10 s, more than 2 GiB of memory, or a target that
# does not end in time. Every target runs even after a finding; the inputs
# that caused findings are kept in build-fuzz/findings/ (turn each into a seed
# or a unit test once fixed). A summary with the executions of each target
# ends the output.
#
#   FUZZ_SECONDS=45 bash scripts/fuzz.sh          every target, 45 s each
#   FUZZ_TARGETS="channel cast_frame" bash scripts/fuzz.sh
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
seconds="${FUZZ_SECONDS:-60}"
build="build-fuzz"

if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ is needed (apt-get install clang)" >&2
  exit 1
fi
CC=clang CXX=clang++ bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMEWAY_SANITIZE=fuzz -DLUMEWAY_FUZZ=ON -DLUMEWAY_TESTS=OFF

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
summary=()
failed=0
for name in "${targets[@]}"; do
  binary="$build/fuzz/${name}_fuzz"
  seeds="fuzz/seeds/$name"
  corpus="$build/corpus/$name"
  log="$build/logs/$name.log"
  if [ ! -x "$binary" ]; then
    echo "fuzz.sh: no target $binary (is there a fuzz/${name}_fuzz.cpp?)" >&2
    summary+=("$(printf '%-18s %12s  %s' "$name" "-" "NOT BUILT")")
    failed=1
    continue
  fi
  mkdir -p "$corpus"
  dirs=("$corpus")
  [ -d "$seeds" ] && dirs+=("$seeds")
  echo "fuzzing $name for ${seconds}s"
  rc=0
  # New inputs go to the first folder only; the seeds are just read.
  # -close_fd_mask=3 keeps the code's own log lines out of the output;
  # libFuzzer's report of a finding still appears.
  timeout --kill-after=10 "$((seconds + 120))" "$binary" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$name-" "${dirs[@]}" \
    >"$log" 2>&1 || rc=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  if [ "$rc" -eq 0 ]; then
    result="ok"
  else
    failed=1
    if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
      result="FAILED: did not end in time"
    else
      result="FAILED (exit $rc)"
    fi
    echo "---- $name: end of $log" >&2
    tail -60 "$log" >&2
    for artifact in "$build/findings/$name-"*; do
      [ -f "$artifact" ] || continue
      echo "---- input kept in $artifact (first 256 bytes):" >&2
      od -A x -t x1z -N 256 "$artifact" >&2 || true
    done
  fi
  summary+=("$(printf '%-18s %12s  %s' "$name" "${runs:-?}" "$result")")
done

echo
echo "fuzz target        executions  result (${seconds}s each)"
printf '%s\n' "${summary[@]}"
exit "$failed"
