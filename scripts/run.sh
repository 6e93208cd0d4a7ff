#!/usr/bin/env bash
# Starts the program from a build folder (make run):
#   - a DFU device is attached: the program, as it is;
#   - no DFU device, a display: the same program with a simulated device
#     "KIVO100" attached through umockdev (kivo-sim-harness), started in the
#     folder of the demo firmware so the folder chooser opens there;
#   - no display: one scripted update of the demo firmware, offscreen
#     (kivo-update-sim), printing what a person would have seen and saving a
#     screenshot of each phase.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
program="$build/src/app/kivo-update"
harness="$build/tools/kivo-sim-harness/kivo-sim-harness"
driver="$build/tools/kivo-update-sim/kivo-update-sim"
samples="$build/samples"
sample="$samples/KIVO100_demo_firmware.dfu"
screenshots="$build/demo-screenshots"

# Any interface of class 0xFE (application class), subclass 0x01 (DFU).
dfu_device_attached() {
  local class dir
  for class in /sys/bus/usb/devices/*:*/bInterfaceClass; do
    [ -r "$class" ] || continue
    dir=${class%/bInterfaceClass}
    if [ "$(cat "$class")" = fe ] && [ "$(cat "$dir/bInterfaceSubClass" 2>/dev/null)" = 01 ]; then
      return 0
    fi
  done
  return 1
}

if dfu_device_attached; then
  echo "A DFU device is attached: starting KIVO update on it."
  exec "$program"
fi

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  if [ ! -x "$harness" ]; then
    echo "No DFU device is attached, and the simulator harness was not built (umockdev missing?)."
    echo "Starting KIVO update without a device."
    exec "$program"
  fi
  echo "No DFU device is attached: starting KIVO update with a simulated device \"KIVO100\""
  echo "(1 MiB flash, real-time erase and programming speeds), reached through libusb as a real one."
  echo
  echo "  Press Browse: the folder chooser opens in $samples"
  echo "  Choose that folder, select KIVO100_demo_firmware.dfu, press Update."
  echo
  cd "$samples"
  exec "$harness" --name KIVO100 --timing realistic -- "$program"
fi

echo "No display: running one update of the demo firmware offscreen, with a simulated"
echo "device \"KIVO100\" inside the scripted driver (kivo-update-sim), in real time."
echo "It presses Browse, picks $samples, selects the file, presses Update and answers each box."
echo
rm -rf "$screenshots"
status=0
QT_QPA_PLATFORM=offscreen "$driver" --timing realistic --screenshots "$screenshots" --auto "$sample" || status=$?
echo
if [ "$status" -eq 0 ]; then
  echo "BOX lines are the message boxes the person would have answered; FINAL is the window at the end."
  echo "Screenshots of each phase: $screenshots"
else
  echo "The scripted update did not finish (status $status)." >&2
fi
exit "$status"
