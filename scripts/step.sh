#!/usr/bin/env bash
# Runs one step of `make test` and keeps its wall-clock time, so the run
# ends (or stops at a failed step) with a table of where the time went.
#   scripts/step.sh TIMES --start          forget earlier times
#   scripts/step.sh TIMES NAME COMMAND...  run COMMAND as step NAME
#   scripts/step.sh TIMES --report         print the table
set -uo pipefail
times=$1
shift

report() {
  echo
  echo "Step times of this run:"
  awk -F'\t' '{ printf "  %-26s %7.1f s\n", $1, $2; total += $2 }
              END { printf "  %-26s %7.1f s (%.1f min)\n", "total", total, total / 60 }' "$times"
}

case $1 in
  --start)
    mkdir -p "$(dirname "$times")"
    : >"$times"
    exit 0
    ;;
  --report)
    report
    exit 0
    ;;
esac

name=$1
shift
echo "== $name"
start=$(date +%s.%N)
"$@"
status=$?
awk -v name="$name" -v start="$start" -v end="$(date +%s.%N)" \
  'BEGIN { printf "%s\t%.1f\n", name, end - start }' >>"$times"
if [ $status -ne 0 ]; then
  report
  echo "step failed: $name (status $status)"
fi
exit $status
