#!/bin/sh
# kivo-dfu stopped mid-programming by SIGTERM, SIGHUP and SIGINT, as a
# timeout, a dropped SSH session and Ctrl+C stop it: the result says
# "stopped", the status is 128 + the signal's number, the device takes the
# next command at once, and read leaves no temporary file.
#   signal_test.sh KIVO_SIM_HARNESS KIVO_DFU
harness=$1 dfu=$2
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
head -c 524288 /dev/urandom >"$work/fw.bin"
"$dfu" make "$work/fw.dfu" --alt 0 "$work/fw.bin@0x08000000" || exit 1
failed=0
for case in TERM:143 HUP:129 INT:130; do
  signal=${case%:*} want=${case#*:}
  rm -f "$work/out" "$work/err" "$work/status"
  "$harness" --timing realistic -- sh -c '
    "$1" flash "$2" --json >"$3/out" 2>"$3/err" & pid=$!
    # Programming runs once the erase has reported (bounded: 20 s).
    tries=0
    while ! grep -q "^erase:" "$3/err" && [ $tries -lt 400 ]; do sleep 0.05; tries=$((tries + 1)); done
    kill -'"$signal"' $pid
    wait $pid
    echo $? >"$3/status"
    "$1" read "$3/back.bin" --address 0x08000000 --length 16 >"$3/read" 2>&1 || echo "read failed" >>"$3/status"
  ' sh "$dfu" "$work/fw.dfu" "$work"
  status=$(cat "$work/status" 2>/dev/null)
  if [ "$status" != "$want" ] || ! grep -q '"result":"stopped"' "$work/out" ||
     ! grep -q 'stopped while programming' "$work/err"; then
    echo "SIG$signal: status '$status' (want $want)"; cat "$work/out" "$work/err" "$work/read" 2>/dev/null
    failed=1
  fi
  if ls -a "$work" | grep -q '^\.kivo-dfu-'; then
    echo "SIG$signal: a temporary file was left"; failed=1
  fi
done
[ $failed -eq 0 ] && echo "all stopped cleanly"
exit $failed
