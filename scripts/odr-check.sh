#!/usr/bin/env bash
# Builds every program, test and benchmark with link-time optimisation so that
# two different classes (or functions) of one name anywhere in the tree fail
# the build instead of the program. The ASan build carries the check
# (scripts/sanitizer-build.sh), so this is that build.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/sanitizer-build.sh" address
echo "odr-check: no two definitions of one name differ"
