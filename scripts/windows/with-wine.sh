#!/usr/bin/env bash
# Runs COMMAND (ctest, a script) while Wine is kept running:
#   with-wine.sh BUILD_FOLDER COMMAND...
# Wine stops its own services (three seconds to start again) whenever its
# last Windows program ends; one program kept waiting for the whole run
# (cmd.exe reading standard input from us) keeps them, so each program
# under test starts in a fraction of a second. The prefix is
# wine-run.sh's, made first when needed.
set -uo pipefail
here=$(dirname "$(realpath "$0")")
build=$(realpath "$1")
shift
"$here/wine-run.sh" "$build" || exit 1
export WINEPREFIX=$build/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
coproc HOLD { wine cmd.exe >/dev/null 2>&1; }
# One program run to its end: the services are up before COMMAND starts
# its programs, and hold none of their files.
wine cmd.exe /c exit >/dev/null 2>&1 </dev/null
"$@"
status=$?
# End of its input: cmd.exe ends.
exec {HOLD[1]}>&-
wait "$HOLD_PID" 2>/dev/null
exit $status
