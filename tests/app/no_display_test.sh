#!/bin/sh
# kivo-update started where no window can be shown: one line on standard
# error that names the display and points to kivo-dfu, status 1, no abort
# and no core file.
# usage: no_display_test.sh PROGRAM
set -u
program=$1
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
ulimit -c unlimited 2>/dev/null

# run NAME EXPECTED-PIECE ENV-ARGS...: the program under env(1) with these settings.
run() {
    name=$1 piece=$2
    shift 2
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$@" "$program" >out 2>err
    status=$?
    [ "$status" -eq 1 ] || fail "exit status $status, expected 1"
    [ ! -s out ] || fail "standard output is not empty"
    [ "$(wc -l <err)" -eq 1 ] || fail "standard error is not one line"
    grep -qF -- "$piece" err || fail "no \"$piece\" in the line"
    grep -qF -- "use kivo-dfu" err || fail "the line does not point to kivo-dfu"
    [ -z "$(ls | grep -v -x -e out -e err)" ] || fail "files left behind (a core file?)"
}

fail() {
    echo "FAIL $name: $1"
    sed 's/^/    /' err
    failures=$((failures + 1))
}

run "no display set" "no display to show the window on (neither DISPLAY nor WAYLAND_DISPLAY is set)"
run "a display nobody serves" "the display :7391 cannot be opened" DISPLAY=:7391
run "a platform that does not exist" "the Qt platform kivo-no-such-platform cannot be opened" \
    QT_QPA_PLATFORM=kivo-no-such-platform

[ "$failures" -eq 0 ] && echo "all cases passed"
exit "$failures"
