#!/usr/bin/env bash
# Builds the sanitizer build of one kind: sanitizer-build.sh address|thread
# (build-address: ASan+UBSan, build-thread: TSan). Unoptimised, with line
# tables only: a report needs file and line, not variables. The ASan build
# also links with link-time optimisation so that two different definitions
# of one name anywhere in the tree (classes, functions, in programs, tests
# or benchmarks) fail the build instead of the program; that check needs
# no build of its own.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
kind="$1"; shift
case "$kind" in
  address) extra=(-DLUMEWAY_ODR_CHECK=ON -DLUMEWAY_BENCH=ON) ;;
  thread) extra=() ;;
  *) echo "sanitizer-build.sh: address or thread, not \"$kind\"" >&2; exit 2 ;;
esac
bash "$here/scripts/build.sh" "${SANITIZER_BUILD_DIR:-$here/build-$kind}" -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O0 -g1" \
  -DLUMEWAY_SANITIZE="$kind" "${extra[@]}" "$@"
