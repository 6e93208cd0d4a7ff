#!/usr/bin/env bash
# `make run` on a machine without a display: the scripted update of the demo
# firmware must end verified, and leave one screenshot per phase.
#   headless_run_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build=$2

for class in /sys/bus/usb/devices/*:*/bInterfaceClass; do
  dir=${class%/bInterfaceClass}
  if [ -r "$class" ] && [ "$(cat "$class")" = fe ] && [ "$(cat "$dir/bInterfaceSubClass" 2>/dev/null)" = 01 ]; then
    echo "A DFU device is attached: make run would start the program on it; nothing to check here."
    exit 0
  fi
done

output=$(env -u DISPLAY -u WAYLAND_DISPLAY "$source_dir/scripts/run.sh" "$build" 2>&1)
echo "$output"

fail() { echo "FAILED: $*" >&2; exit 1; }
grep -qx "BOX Updade successful!" <<<"$output" || fail "no success box"
grep -qx "FINAL operation=Verify successful! device=KIVO100 file=KIVO100_demo_firmware.dfu progress=100 memory=match" \
  <<<"$output" || fail "the final state is not a verified update"
for shot in 1-device-found 2-file-selected 3-erasing 4-programming 5-verifying 6-done; do
  [ "$(head -c 4 "$build/demo-screenshots/$shot.png" | od -An -tx1 | tr -d ' ')" = 89504e47 ] ||
    fail "no screenshot $shot.png"
done
echo "make run without a display: verified update, six screenshots."
