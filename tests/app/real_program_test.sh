#!/bin/sh
# The real kivo-update under the harness: which devices it takes for its own,
# and that the two-device rule ends it after one box (also at start-up).
# usage: real_program_test.sh HARNESS PROGRAM CLICKER
set -u
harness=$1 program=$2 clicker=$3
failures=0
out=$(mktemp)
trap 'rm -f "$out"' EXIT

# run NAME HARNESS-OPTIONS... : the program with the clicker preloaded, bounded in time.
run() {
    name=$1
    shift
    timeout -s KILL 60 "$harness" "$@" -- \
        sh -c 'LD_PRELOAD="${LD_PRELOAD:+$LD_PRELOAD:}$0" QT_QPA_PLATFORM=offscreen exec "$1"' "$clicker" "$program" \
        >"$out" 2>&1
    status=$?
}

fail() {
    echo "FAIL $name: $1"
    sed 's/^/    /' "$out"
    failures=$((failures + 1))
}

expect_status() { [ "$status" -eq "$1" ] || fail "exit status $status, expected $1"; }
expect_line() { grep -qxF -- "$1" "$out" || fail "no line: $1"; }
expect_count() { [ "$(grep -c "^$1" "$out")" -eq "$2" ] || fail "expected $2 line(s) starting with: $1"; }

# Two DFU-mode devices at start: one box, then the program ends by itself.
run "two DFU-mode devices" --second-dfu-device
expect_status 0
expect_line "BOX: To many devices connected\\nTerminate application"
expect_count "BOX:" 1

# The board plus a device that runs its application: the board is the device,
# no box; the user closes the program.
KIVO_CLICKER_CLOSE_AFTER_MS=1500 run "board and run-time interface" --runtime-device
expect_status 0
expect_line "DEVICE: KIVO100"
expect_count "BOX:" 0

# A run-time interface alone: the label says what to do, no box.
KIVO_CLICKER_CLOSE_AFTER_MS=1500 run "run-time interface only" --no-dfu-device --runtime-device
expect_status 0
expect_line "DEVICE: Run kivo-dfu detach for DFU mode"
expect_count "BOX:" 0
expect_count "DEVICE:" 1 # set once, not again on every tick

# A name with non-ASCII letters comes through libusb as UTF-8 text.
KIVO_CLICKER_CLOSE_AFTER_MS=1500 run "non-ASCII name through libusb" --name "Zażółć" --runtime-device
expect_status 0
expect_line "DEVICE: Zażółć"
expect_count "BOX:" 0

[ "$failures" -eq 0 ] && echo "all cases passed"
exit "$failures"
