#!/usr/bin/env bash
# Builds what the Windows build needs and Debian has no MinGW package of,
# once per machine, into a cache folder, and prints that folder:
#   - libusb 1.0 from Debian's source package libusb-1.0 (as a DLL, since
#     it is LGPL-2.1), with its licence and the sources it was built from;
#   - GoogleTest from the sources of Debian's googletest package;
#   - a copy of nlohmann-json's headers and CMake files (header-only: the
#     cross build must not see the build machine's /usr/include).
#
#   scripts/windows/build-deps.sh CACHE_ROOT TOOLCHAIN_FILE
# It prints nothing else on standard output (its messages go to standard
# error), so the caller can keep the folder's name.
#
# The folder is CACHE_ROOT/deps-KEY, KEY naming the versions of the sources
# and the compiler and the recipe below, so a new version builds afresh
# beside the old one. It
# is made under a temporary name and renamed when complete: an interrupted
# build leaves nothing that looks usable. `apt-get source` needs a deb-src
# entry for the mirror the machine installs from; when there is none, one
# is added (a copy of the machine's deb entry for that mirror, as root or
# through sudo) and the package lists are updated.
set -euo pipefail

cache_root=$1
toolchain=$(realpath "$2")
jobs=${JOBS:-2}

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# libusb's source version: the one apt offers (the same as the installed
# Linux library's on a machine that is up to date).
libusb_version() {
  apt-cache showsrc libusb-1.0 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -V | tail -1 || true
}

# The deb entries of the mirror that provides libusb-1.0-0, copied as
# deb-src entries: one-line entries from *.list files, deb822 stanzas from
# *.sources files (the form a fresh Debian 12 image has).
add_deb_src() {
  local uri list=/etc/apt/sources.list.d/kivo-deb-src.list sources=/etc/apt/sources.list.d/kivo-deb-src.sources
  uri=$(apt-cache policy libusb-1.0-0 | awk '$1 ~ /^[0-9]+$/ && $2 ~ /^[a-z]+:\/\// { print $2; exit }')
  [ -n "$uri" ] || { echo "build-deps: no mirror provides libusb-1.0-0" >&2; return 1; }
  echo "build-deps: adding deb-src entries for $uri" >&2
  local files=()
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && [ "$f" != "$list" ] && files+=("$f")
  done
  if [ ${#files[@]} -gt 0 ]; then
    awk -v uri="$uri" '$1 == "deb" && index($0, uri) { sub(/^deb/, "deb-src"); print }' "${files[@]}" |
      "${sudo_cmd[@]}" tee "$list" >/dev/null
  fi
  files=()
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$sources" ] && files+=("$f")
  done
  if [ ${#files[@]} -gt 0 ]; then
    # Stanzas are separated by blank lines; those of the mirror with type
    # deb are written again with type deb-src.
    awk -v uri="$uri" 'BEGIN { RS = ""; ORS = "\n\n" }
      {
        n = split($0, lines, "\n"); deb = 0; mirror = 0; off = 0
        for (i = 1; i <= n; i++) {
          if (lines[i] ~ /^Types:/ && lines[i] ~ /[ \t]deb([ \t]|$)/) deb = 1
          if (lines[i] ~ /^URIs:/ && index(lines[i], uri)) mirror = 1
          if (lines[i] ~ /^Enabled:[ \t]*no/) off = 1
        }
        if (!deb || !mirror || off) next
        out = ""
        for (i = 1; i <= n; i++) {
          line = lines[i]
          if (line ~ /^Types:/) line = "Types: deb-src"
          out = out line "\n"
        }
        printf "%s\n", out
      }' "${files[@]}" | "${sudo_cmd[@]}" tee "$sources" >/dev/null
  fi
  [ -s "$list" ] || "${sudo_cmd[@]}" rm -f "$list"
  [ -s "$sources" ] || "${sudo_cmd[@]}" rm -f "$sources"
  "${sudo_cmd[@]}" apt-get update -qq >&2
}

# Runs a command with its output in LOG, shown only when it fails.
logged() {
  local log=$1
  shift
  "$@" >>"$log" 2>&1 || { tail -40 "$log"; echo "build-deps: failed: $*" >&2; return 1; }
}

usb_version=$(libusb_version)
if [ -z "$usb_version" ]; then
  add_deb_src
  usb_version=$(libusb_version)
  [ -n "$usb_version" ] || { echo "build-deps: still no source package libusb-1.0" >&2; exit 1; }
fi
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
json_version=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)
compiler_version=$(x86_64-w64-mingw32-g++-posix -dumpfullversion)
# Raised whenever the way they are built below changes, so every machine
# builds them again.
recipe=1
key=$(printf '%s\n' "libusb $usb_version" "googletest $gtest_version" "json $json_version" \
  "g++ $compiler_version" "recipe $recipe" | sha256sum | cut -c1-12)
prefix=$cache_root/deps-$key
if [ -f "$prefix/complete" ]; then
  echo "$prefix"
  exit 0
fi

{
  echo "build-deps: building libusb $usb_version and GoogleTest $gtest_version for Windows into $prefix"
  mkdir -p "$cache_root"
  partial=$(mktemp -d "$cache_root/partial-XXXXXX")
  work=$(mktemp -d)
  trap 'rm -rf "$work" "$partial"' EXIT

  # libusb: Debian's sources with Debian's changes, configured for MinGW.
  logged "$work/libusb.log" sh -c "cd '$work' && apt-get source 'libusb-1.0=$usb_version'"
  src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'libusb-1.0-*' | head -1)
  logged "$work/libusb.log" sh -c "cd '$src' &&
    ./configure --host=x86_64-w64-mingw32 --prefix='$partial' --disable-static --enable-shared \
      CC=x86_64-w64-mingw32-gcc-posix CFLAGS=-O2 &&
    make -j $jobs && make install"
  mkdir -p "$partial/share/licenses/libusb" "$partial/share/sources/libusb"
  cp "$src/COPYING" "$partial/share/licenses/libusb/COPYING"
  cp "$src/AUTHORS" "$partial/share/licenses/libusb/AUTHORS"
  cp "$work"/*.dsc "$work"/*.tar.* "$partial/share/sources/libusb/"
  echo "$usb_version" >"$partial/share/sources/libusb/VERSION"

  # GoogleTest: the static libraries and CMake files.
  logged "$work/googletest.log" cmake -S /usr/src/googletest -B "$work/googletest" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$partial" -DBUILD_GMOCK=OFF
  logged "$work/googletest.log" cmake --build "$work/googletest" -j "$jobs"
  logged "$work/googletest.log" cmake --install "$work/googletest"

  # nlohmann-json, header-only: its headers and CMake files beside the rest.
  mkdir -p "$partial/include" "$partial/share/cmake"
  cp -r /usr/include/nlohmann "$partial/include/"
  cp -r /usr/share/cmake/nlohmann_json "$partial/share/cmake/"

  touch "$partial/complete"
  # The .pc file names the prefix it was installed into: point it here.
  sed -i "s|$partial|$prefix|g" "$partial"/lib/pkgconfig/*.pc "$partial"/lib/*.la 2>/dev/null || true
  rm -rf "$prefix"
  mv "$partial" "$prefix"
  trap 'rm -rf "$work"' EXIT
} >&2
echo "$prefix"
