#!/usr/bin/env bash
# The profile-guided build's training run: empties the profile folder, then
# runs each program given (a bench and its arguments, separated by "::"),
# their output kept in the log; on a failure the log is shown.
set -uo pipefail
profile=$1 log=$2
shift 2
rm -rf "$profile"
: >"$log"
cmd=()
run() {
  [ ${#cmd[@]} -eq 0 ] && return 0
  echo "== ${cmd[*]}" >>"$log"
  if ! "${cmd[@]}" >>"$log" 2>&1; then
    cat "$log" >&2
    echo "pgo-train: ${cmd[*]} failed (PGO=0 builds without a profile)" >&2
    exit 1
  fi
  cmd=()
}
for a in "$@"; do
  if [ "$a" = "::" ]; then run; else cmd+=("$a"); fi
done
run
