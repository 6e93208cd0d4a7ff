#!/usr/bin/env bash
# Runs every benchmark program of a build and prints one table, then the
# figures as `ratio <name> <value>` lines, then how each stands against its
# goal. Usage: bench/run.sh [build folder, default build]
set -euo pipefail

build=${1:-build}
programs=(update/bench_update idle/bench_idle file_open/bench_file_open)
# name, comparison, goal
goals=(
  "update_vs_minimum_1m <= 1.15"
  "update_vs_honouring_peer_1m <= 0.35"
  "cli_flash_vs_minimum_1m <= 1.10"
  "update_stalling_vs_honouring_peer_1m <= 1.02"
  "update_vs_protocol_floor_1m <= 1.01"
  "cli_flash_vs_protocol_floor_1m <= 1.01"
  "cli_plain_flash_vs_protocol_floor_1m <= 1.02"
  "idle_core_share_percent <= 0.1"
  "idle_transfers_per_tick == 0"
  "open_vs_crc32_16m >= 0.8"
  "station_8_vs_one_board_1m <= 1.15"
)

export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}

output=$(mktemp)
trap 'rm -f "$output"' EXIT
failed=0
for program in "${programs[@]}"; do
  if ! "$build/bench/$program" >>"$output"; then
    echo "bench: $program failed" >&2
    failed=1
  fi
done

echo "KIVO update benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(lscpu | sed -n 's/^Model name: *//p' | head -n1)"
grep -v '^ratio ' "$output" || true
grep '^ratio ' "$output" || true
for goal in "${goals[@]}"; do
  read -r name op limit <<<"$goal"
  value=$(awk -v n="$name" '$1 == "ratio" && $2 == n { print $3 }' "$output")
  if [[ -z $value ]]; then
    verdict="not measured"
    failed=1
  elif awk -v v="$value" -v op="$op" -v l="$limit" \
      'BEGIN { exit !((op == "<=" && v <= l) || (op == ">=" && v >= l) || (op == "==" && v == l)) }'; then
    verdict="met"
  else
    verdict="missed"
  fi
  printf 'goal %-30s %s %-5s %s\n' "$name" "$op" "$limit" "$verdict"
done
exit $failed
