#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS
# (default 60) on a copy of its seeds; any finding fails the run.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
seconds="${FUZZ_SECONDS:-60}"
CC=clang CXX=clang++ bash scripts/build.sh build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMEWAY_SANITIZE=fuzz -DLUMEWAY_FUZZ=ON -DLUMEWAY_TESTS=OFF
shopt -s nullglob
for src in fuzz/*_fuzz.cpp; do
  name="$(basename "$src" .cpp)"
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="fuzz/seeds/${name%_fuzz}"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/ 2>/dev/null || true
  echo "fuzzing $name for ${seconds}s"
  (cd build-fuzz && "./fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
     -print_final_stats=1 "corpus/$name" 2>"$name.log") || { tail -50 "build-fuzz/$name.log"; exit 1; }
  grep -E "stat::number_of_executed_units" "build-fuzz/$name.log" || true
done
