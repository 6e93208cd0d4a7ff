#!/bin/sh
# kivo-sim-harness with several boards and its control FIFO: the boards at
# their ports with distinct serials, then one pulled out, one replaced by a
# new board and one plugged back in, as the child sees them through libusb.
#   harness_boards_test.sh KIVO_SIM_HARNESS PROBE
harness=$1 probe=$2
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
# The child: after each command, waits (bounded) until the probe lists what
# is wanted, one "port serial" pair a line.
timeout -s KILL 60 "$harness" --boards 3 --control "$work/control" -- sh -c '
  probe=$1 control=$2
  listed() { "$probe" | sed -n "s/^path=usb-1-\([0-9]*\):.* serial=\(.*\)$/\1 \2/p" | tr "\n" " "; }
  expect() {
    want=$1 tries=0
    while [ "$(listed)" != "$want" ]; do
      tries=$((tries + 1))
      if [ $tries -gt 200 ]; then echo "wanted [$want], listed [$(listed)]"; exit 1; fi
      sleep 0.05
    done
  }
  expect "1 000000000001 2 000000000002 3 000000000003 "
  echo "unplug 2" >"$control"
  expect "1 000000000001 3 000000000003 "
  echo "replace 2" >"$control"
  expect "1 000000000001 2 000000000004 3 000000000003 "
  printf "unplug 3\nnot a command\nplug 3\n" >"$control"
  expect "1 000000000001 2 000000000004 3 000000000003 "
  echo "plug 5" >"$control"
  expect "1 000000000001 2 000000000004 3 000000000003 5 000000000005 "
' sh "$probe" "$work/control" >"$work/out" 2>&1
status=$?
if [ $status -ne 0 ] || [ -e "$work/control" ] ||
   ! grep -q "port 2: replaced by a new board, serial 000000000004" "$work/out" ||
   ! grep -q "port 3: plugged in again, serial 000000000003" "$work/out" ||
   ! grep -q "control: not a command" "$work/out"; then
  echo "status $status"; cat "$work/out"
  exit 1
fi
echo "boards plugged, pulled out and replaced"
