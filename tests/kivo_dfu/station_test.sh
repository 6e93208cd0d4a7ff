#!/bin/sh
# kivo-dfu's production-line commands as the program runs them, through
# libusb on the emulated bus, with several boards hosted by the harness:
# flash --all and its production log, a station that takes a replaced board
# once its place stood empty but not a board plugged back at once, a stop
# signal while boards are programming, and a board pulled out while the
# others go on.
#   station_test.sh KIVO_SIM_HARNESS KIVO_DFU
# shellcheck disable=SC2016,SC2317 # conditions are evaluated later; steps and checks are called by name
#
# Each case is one row of the table below: its firmware's size and the
# harness's options. The harness runs this script again as its child
# (--steps CASE KIVO_DFU), which carries out the case's steps in the case's
# folder, bounded by timeout; then check_CASE looks at what they left there.

# ---- the steps, run as the harness's child in the case's folder ----

# Polls every 50 ms until the shell condition $1 holds, at most $2 times.
wait_until() {
  tries=0
  while ! eval "$1"; do
    tries=$((tries + 1))
    [ "$tries" -ge "$2" ] && return 1
    sleep 0.05
  done
}

results_out() { [ "$(grep -c '"result":' out 2>/dev/null)" -ge "$1" ]; }

# Board at port $2 shown in phase $1 on the terminal kivo-dfu draws on.
shown_in_phase() { grep -q "usb-1-$2 00000000000$2  $1 " screen 2>/dev/null; }

# kivo-dfu ARGS with standard error on a terminal that takes cursor moves,
# where its progress lines show which phase each board is in (what it draws
# is recorded in screen); standard output in out; its pid in pid, its
# status in status once it ended.
start_on_terminal() {
  TERM=xterm script -qfec "\"$dfu\" $* >out & echo \$! >pid; wait \$!; echo \$? >status" screen \
    </dev/null >/dev/null 2>&1 &
  terminal=$!
  started="$started $terminal"
  wait_until '[ -s pid ]' 200
}

# kivo-dfu ARGS in the background, standard output in out and error in err.
start() {
  "$dfu" "$@" >out 2>err &
  echo $! >pid
  started="$started $!"
}

steps_all_boards() {
  "$dfu" flash fw.dfu --all --json --log log --station line-7 >out 2>err
  echo $? >status
  "$dfu" read back.bin --device usb-1-2 --address 0x08000000 --length "$(wc -c <fw.bin)" >reads 2>&1
}

# Board 2 pulled out once the three have ended, and a new board put at its
# place after it stood empty for longer than the 2 s a place needs.
steps_station_count() {
  start station fw.dfu --count 4 --json --log log
  wait_until 'results_out 3' 600 || return
  echo "unplug 2" >control
  sleep 2.5
  echo "replace 2" >control
  wait "$(cat pid)"
  echo $? >status
}

# Board 1 pulled out and put back $1 seconds later, well within the 2 s:
# the same board, not flashed again.
replug_steps() {
  start station fw.dfu --json --log log
  wait_until 'results_out 3' 600 || return
  echo "unplug 1" >control
  sleep "$1"
  echo "plug 1" >control
  sleep 3
  kill -INT "$(cat pid)"
  wait "$(cat pid)"
  echo $? >status
}
steps_replug_at_once() { replug_steps 0; }
steps_replug_after_half_a_second() { replug_steps 0.5; }

steps_stop_signal() {
  start_on_terminal flash fw.dfu --all --json
  wait_until 'shown_in_phase program 1 && shown_in_phase program 2 && shown_in_phase program 3' 600
  kill -TERM "$(cat pid)"
  wait "$terminal"
  for port in 1 2 3; do
    "$dfu" read "back$port.bin" --device "usb-1-$port" --address 0x08000000 --length 16 >>reads 2>&1 ||
      echo "usb-1-$port: read failed" >>read-failed
  done
}

steps_unplug_mid_flash() {
  start_on_terminal flash fw.dfu --all --json
  wait_until 'shown_in_phase program 2' 600
  echo "unplug 2" >control
  wait "$terminal"
}

# Whatever the steps started and left running (a step that gave up) is
# stopped, as is all of it when the case is stopped.
stop_what_runs() {
  for started_pid in $(cat pid 2>/dev/null) $started; do kill -TERM "$started_pid" 2>/dev/null; done
}

if [ "$1" = "--steps" ]; then
  dfu=$3
  trap 'stop_what_runs; exit 1' TERM HUP
  "steps_$2"
  stop_what_runs
  exit 0
fi

# ---- the checks, in the case's folder once its steps ended ----

problems=""
expect() { # CONDITION WHAT
  eval "$1" || problems="$problems
  $2"
}

line_of() { grep "\"serial\":\"$2\"" "$1"; } # FILE SERIAL: the line of that board

# One ok line per board on standard output, each board's in the log too,
# each log line whole with the file's name, digest, the station and the time.
check_all_boards() {
  sha=$(sha256sum fw.dfu | cut -d' ' -f1)
  expect '[ "$(cat status)" = 0 ]' "status $(cat status), want 0"
  expect '[ "$(wc -l <out)" -eq 3 ] && [ "$(wc -l <log)" -eq 3 ]' "want three result lines and three log lines"
  for serial in 000000000001 000000000002 000000000003; do
    expect 'line_of out $serial | grep -q "^{\"result\":\"ok\","' "no ok line for $serial"
    expect 'line_of log $serial | grep -Eq "^\{\"result\":\"ok\",.*,\"time\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z\",\"station\":\"line-7\",\"file\":\"fw\.dfu\",\"fileSha256\":\"$sha\"\}$"' \
      "no whole log line for $serial with the time, station, file and its digest $sha"
  done
  expect '[ -z "$(tail -c 1 log)" ]' "the log does not end with a whole line"
  expect 'grep -qx "3 boards: 3 ok, 0 failed" err' "no summary"
  expect 'cmp -s back.bin fw.bin' "board 2 does not hold the firmware"
}

check_station_count() {
  expect '[ "$(cat status)" = 0 ]' "status $(cat status), want 0"
  expect '[ "$(grep -c "^{\"result\":\"ok\"," out)" -eq 4 ]' "want four ok lines"
  expect 'tail -n 1 out | grep -q "\"serial\":\"000000000004\""' "the fourth result is not the new board's"
  expect '[ "$(wc -l <log)" -eq 4 ]' "want four log lines"
  for serial in 000000000001 000000000002 000000000003 000000000004; do
    expect '[ "$(line_of log $serial | wc -l)" -eq 1 ]' "$serial not logged once"
  done
  expect 'grep -q "^4 boards: 4 ok, 0 failed in " err' "no summary"
}

check_replug() {
  expect '[ "$(cat status)" = 130 ]' "status $(cat status), want 130"
  expect '[ "$(wc -l <out)" -eq 3 ] && [ "$(wc -l <log)" -eq 3 ]' "the board plugged back was flashed again"
  expect 'grep -q "^3 boards: 3 ok, 0 failed in " err' "no summary"
}
check_replug_at_once() { check_replug; }
check_replug_after_half_a_second() { check_replug; }

# Every board stopped in programming, left where the next command takes it.
check_stop_signal() {
  expect '[ "$(cat status)" = 143 ]' "status $(cat status), want 143"
  expect '[ "$(grep -c "^{\"result\":\"stopped\",\"phase\":\"program\"," out)" -eq 3 ]' \
    "want three lines stopped while programming"
  expect '[ ! -e read-failed ] && [ "$(grep -c "^read: 16 bytes" reads)" -eq 3 ]' "a board did not take a read"
  expect 'grep -q "3 boards: 0 ok, 0 failed, 3 stopped" screen' "no summary"
}

check_unplug_mid_flash() {
  expect '[ "$(cat status)" = 1 ]' "status $(cat status), want 1"
  expect 'line_of out 000000000002 | grep -q "^{\"result\":\"failed\",\"phase\":\"program\",.*\"kind\":\"unplugged\".*\"message\":\"the device went away"' \
    "board 2 did not fail as pulled out"
  expect 'grep -q "kivo-dfu: usb-1-2 000000000002: the device went away" screen' "no failure line for board 2"
  for serial in 000000000001 000000000003; do
    expect 'line_of out $serial | grep -q "^{\"result\":\"ok\","' "$serial not ok"
  done
  expect 'grep -q "3 boards: 2 ok, 1 failed" screen' "no summary"
}

# ---- the table ----

harness=$1 dfu=$2
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failed=0
while read -r name size options; do
  dir="$work/$name"
  mkdir "$dir" && cd "$dir" || exit 1
  head -c "$size" /dev/urandom >fw.bin
  "$dfu" make fw.dfu --alt 0 fw.bin@0x08000000 >/dev/null || exit 1
  # What the checks read is there, if empty, whatever the steps came to.
  : >out && : >err && : >log && : >reads && : >status && : >screen
  # shellcheck disable=SC2086 # the options are words
  timeout -k 10 120 "$harness" $options -- "$self" --steps "$name" "$dfu" </dev/null >harness-err 2>&1
  problems=""
  "check_$name"
  if [ -n "$problems" ]; then
    echo "$name:$problems"
    for file in out err log screen reads harness-err; do
      [ -s "$file" ] && { echo "--- $file"; tail -n 20 "$file" | cut -c 1-400; }
    done
    failed=1
  else
    echo "$name: as expected"
  fi
done <<EOF
all_boards 40000 --boards 3
station_count 4096 --boards 3 --control control
replug_at_once 4096 --boards 3 --control control
replug_after_half_a_second 4096 --boards 3 --control control
stop_signal 524288 --timing realistic --boards 3
unplug_mid_flash 262144 --timing realistic --boards 3 --control control
EOF
exit $failed
