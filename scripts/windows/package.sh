#!/bin/sh
# Puts the Windows zip together (the target kivo_windows_package runs it):
#   package.sh ROOT ZIP KIVO_DFU_EXE STRIP DEPS MAN_ROFF README COPYRIGHT
# ROOT is the folder the zip holds (made afresh), DEPS the folder of the
# Windows libusb (scripts/windows/build-deps.sh). Text files get Windows
# line ends; the manual page is rendered as plain ASCII text.
set -eu
root=$1 zip=$2 exe=$3 strip=$4 deps=$5 roff=$6 readme=$7 copyright=$8

crlf() { sed -e 's/$/\r/' "$1" >"$2"; }

rm -rf "$root" "$zip"
mkdir -p "$root/licenses" "$root/sources"
"$strip" -o "$root/kivo-dfu.exe" "$exe"
cp "$deps/bin/libusb-1.0.dll" "$root/"
crlf "$readme" "$root/README-windows.txt"
groff -man -Tascii -P-c -P-b -P-u -P-o "$roff" >"$root/kivo-dfu.man"
crlf "$root/kivo-dfu.man" "$root/kivo-dfu.txt"
rm "$root/kivo-dfu.man"
crlf "$copyright" "$root/licenses/kivo-update.txt"
crlf "$deps/share/licenses/libusb/COPYING" "$root/licenses/libusb-LGPL-2.1.txt"
crlf "$deps/share/licenses/libusb/AUTHORS" "$root/licenses/libusb-AUTHORS.txt"
crlf /usr/share/doc/libz-mingw-w64-dev/copyright "$root/licenses/zlib.txt"
crlf /usr/share/doc/mingw-w64-x86-64-dev/copyright "$root/licenses/mingw-w64-runtime.txt"
crlf /usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright "$root/licenses/gcc-runtime.txt"
cp "$deps"/share/sources/libusb/* "$root/sources/"
cd "$(dirname "$root")"
cmake -E tar cf "$zip" --format=zip "$(basename "$root")"
