#!/usr/bin/env bash
# Runs a Windows program of the build under Wine, for ctest (the build's
# CMAKE_CROSSCOMPILING_EMULATOR) and the scripts:
#   wine-run.sh BUILD_FOLDER PROGRAM.exe [ARGUMENT...]
# Wine's own folder (its prefix) is BUILD_FOLDER/wine-prefix, made on first
# use: no debugger (a crash ends the program at once instead of starting
# winedbg), and the Windows temporary folder (TMP, TEMP) is
# BUILD_FOLDER/wine-temp. Wine's own messages are off (WINEDEBUG=-all), and
# no .NET or HTML engine is installed or fetched.
#
# The program's standard output and error go to files, passed on when it
# ends: Wine's services, started along with a program, inherit them and
# outlive it, and a pipe they held would not end with the program.
#
# Wine reports exit status 0 for some crashes, so its "wine: Unhandled"
# line on standard error fails the run whatever the status: status 70
# then, with a line saying so.
set -uo pipefail
build=$(realpath "$1")
shift
export WINEPREFIX=$build/wine-prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# Made once, under a lock, so two tests started together do not both make it.
if [ ! -f "$WINEPREFIX/.kivo-ready" ]; then
  mkdir -p "$build"
  exec 9>"$build/wine-prefix.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/.kivo-ready" ]; then
    rm -rf "$WINEPREFIX"
    mkdir -p "$build/wine-temp"
    wineboot --init >/dev/null 2>&1
    temp="Z:$(printf '%s' "$build/wine-temp" | tr / '\\')"
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /d '' /f >/dev/null 2>&1 &&
      wine reg add 'HKCU\Environment' /v TEMP /d "$temp" /f >/dev/null 2>&1 &&
      wine reg add 'HKCU\Environment' /v TMP /d "$temp" /f >/dev/null 2>&1 &&
      wineserver -w ||
      { echo "wine-run: cannot set up Wine in $WINEPREFIX" >&2; exit 1; }
    touch "$WINEPREFIX/.kivo-ready"
  fi
  exec 9>&-
fi
[ $# -gt 0 ] || exit 0

out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
wine "$@" >"$out" 2>"$err"
status=$?
cat "$out"
cat "$err" >&2
if grep -q '^wine: Unhandled' "$err"; then
  echo "wine-run: $1 crashed (the \"wine: Unhandled\" line above; Wine's exit status was $status)" >&2
  exit 70
fi
exit "$status"
