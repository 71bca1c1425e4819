# Sourced by the test scripts: `tier NAME COMMAND...` runs one tier of a run
# between a heading and a line with its elapsed time, so that a long run
# shows where it is and where its time went.
tier_format_seconds() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
tier() {
  local name="$1" start=$SECONDS rc=0
  shift
  echo
  echo "=== $name ($(date +%T))"
  "$@" || rc=$?
  if ((rc)); then
    echo "=== $name FAILED (exit $rc) after $(tier_format_seconds $((SECONDS - start)))"
    return "$rc"
  fi
  echo "=== $name: done in $(tier_format_seconds $((SECONDS - start)))"
}
