#!/usr/bin/env bash
# The profile-guided build's training run: empties the profile folder, then
# runs each benchmark program given (a Google Benchmark program and its
# arguments, separated by "::"), their output kept in the log. A run fails
# the training when it fails, when it ran no benchmark (a filter that
# matches nothing, or every case skipped with an error) or when it wrote no
# profile into the folder (a program not built instrumented, or one that
# writes its profile elsewhere); the log is then shown.
set -uo pipefail
profile=$1 log=$2
shift 2
rm -rf "$profile"
: >"$log"
report=$(mktemp "${TMPDIR:-/tmp}/pgo-train-XXXXXX") || exit 1
stamp=$(mktemp "${TMPDIR:-/tmp}/pgo-train-XXXXXX") || exit 1
trap 'rm -f "$report" "$stamp"' EXIT
cmd=()
fail() {
  cat "$log" >&2
  echo "pgo-train: ${cmd[*]} $1 (PGO=0 builds without a profile)" >&2
  exit 1
}
run() {
  [ ${#cmd[@]} -eq 0 ] && return 0
  echo "== ${cmd[*]}" >>"$log"
  : >"$report"
  touch "$stamp"
  # The profile files a run writes are newer than the stamp; a second's
  # wait keeps that true on file systems that keep whole seconds.
  sleep 1
  "${cmd[@]}" --benchmark_out="$report" --benchmark_out_format=json >>"$log" 2>&1 || fail failed
  # The JSON report lists one entry per case run, by name, and marks a case
  # that skipped with an error.
  grep -q '"name":' "$report" || fail "ran no benchmark"
  if grep -q '"error_occurred": *true' "$report"; then
    grep '"error_message":' "$report" >>"$log"
    fail "ended a benchmark with an error"
  fi
  [ -n "$(find "$profile" -name '*.gcda' -newer "$stamp" -print -quit 2>/dev/null)" ] ||
    fail "wrote no profile into $profile"
  cmd=()
}
for a in "$@"; do
  if [ "$a" = "::" ]; then run; else cmd+=("$a"); fi
done
run
