#!/usr/bin/env bash
# Configures the Windows build folder (make windows, make windows-package):
#   configure.sh BUILD_FOLDER TOOLCHAIN_FILE LINUX_KIVO_DFU
# BUILD_FOLDER/deps-folder names the folder of the Windows libusb and
# GoogleTest (scripts/windows/build-deps.sh). Unless the build folder was
# configured with that one last (BUILD_FOLDER/deps-folder.configured), it
# is configured afresh: CMake would keep what it found in the old one.
set -euo pipefail
build=$1 toolchain=$2 linux_kivo_dfu=$3
deps=$(cat "$build/deps-folder")
args=(-S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_WINDOWS_DEPS="$deps"
  -DKIVO_LINUX_KIVO_DFU="$linux_kivo_dfu")
if [ "$(cat "$build/deps-folder.configured" 2>/dev/null)" != "$deps" ]; then
  rm -f "$build/deps-folder.configured"
  args+=(--fresh -DCMAKE_TOOLCHAIN_FILE="$toolchain")
fi
cmake "${args[@]}" >/dev/null
echo "$deps" >"$build/deps-folder.configured"
