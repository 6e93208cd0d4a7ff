#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Quick when everything is present: it asks dpkg first and only calls apt when
# something is missing. Works as root or through sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libusb-1.0-0-dev zlib1g-dev
  umockdev libumockdev-dev libglib2.0-dev
  libgtest-dev libgmock-dev
  nlohmann-json3-dev
  # The sanitizer pass of `make test` and the libFuzzer targets: clang with
  # its sanitizer and libFuzzer runtimes.
  clang libclang-rt-dev
  # `make format` and the format check `make test` runs first.
  clang-format
  # The package test checks the .deb as a distribution would.
  lintian appstream desktop-file-utils
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "Need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
