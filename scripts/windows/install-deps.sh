#!/usr/bin/env bash
# Installs the Debian packages the Windows build needs: the MinGW-w64 cross
# compiler (the POSIX thread model, for std::thread), zlib built for MinGW,
# Wine to run the Windows programs, the sources of GoogleTest, what
# `apt-get source` needs to unpack libusb's sources, and groff for the
# manual as text in `make windows-package`. Quick when everything is
# present: it asks dpkg first. Works as root or through sudo.
set -euo pipefail

packages=(
  g++-mingw-w64-x86-64-posix
  libz-mingw-w64-dev
  wine wine64
  googletest
  dpkg-dev
  groff-base
  # The Linux build's tools the cross build also uses: CMake, Ninja and
  # the header-only JSON library.
  cmake ninja-build nlohmann-json3-dev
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
