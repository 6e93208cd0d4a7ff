#!/usr/bin/env bash
# Builds the Debian package from a build folder and checks it as a user would
# see it. Usage: check_package.sh BUILD_DIR WORK_DIR VERSION SAMPLE.dfu
# Every failed check is reported; the exit status is 1 when any failed. The
# work folder is removed when all pass (so the only .deb left in the build
# folder is `make package`'s) and kept for a look when one fails.
set -uo pipefail

build=$1 work=$2 version=$3 sample=$4
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
run() { "$@" || fail "command failed: $*"; }

rm -rf "$work"
mkdir -p "$work"
if ! cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack could not build the package"
  exit 1
fi
shopt -s nullglob
debs=("$work"/*.deb)
if [ ${#debs[@]} -ne 1 ]; then
  echo "FAIL: cpack made ${#debs[@]} packages, not one: ${debs[*]}"
  exit 1
fi
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "kivo-update_${version}_${arch}.deb" ] ||
  fail "package file is $(basename "$deb"), not kivo-update_${version}_${arch}.deb"

# ---- control fields: name, the project's version, dependencies found by
# dpkg-shlibdeps from the linked libraries ----
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kivo-update ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', the project's is $version"
depends=$(field Depends)
for library in libc6 libqt6widgets6 libqt6gui6 libqt6core6 libusb-1.0-0 zlib1g; do
  [[ ", $depends," == *", $library ("* ]] || fail "Depends lacks $library: $depends"
done

# ---- the file list: exactly these files, root's, with these modes ----
expected="-rwxr-xr-x ./usr/bin/kivo-dfu
-rwxr-xr-x ./usr/bin/kivo-update
-rw-r--r-- ./usr/lib/udev/rules.d/70-kivo-dfu.rules
-rw-r--r-- ./usr/share/applications/org.kivo.Update.desktop
-rw-r--r-- ./usr/share/doc/kivo-update/changelog.gz
-rw-r--r-- ./usr/share/doc/kivo-update/copyright
-rw-r--r-- ./usr/share/icons/hicolor/48x48/apps/org.kivo.Update.png
-rw-r--r-- ./usr/share/icons/hicolor/scalable/apps/org.kivo.Update.svg
-rw-r--r-- ./usr/share/man/man1/kivo-dfu.1.gz
-rw-r--r-- ./usr/share/man/man1/kivo-update.1.gz
-rw-r--r-- ./usr/share/metainfo/org.kivo.Update.metainfo.xml"
listing=$(dpkg-deb -c "$deb")
files=$(awk '$1 !~ /^d/ {print $1, $6}' <<<"$listing" | sort -k2)
[ "$files" = "$expected" ] || fail "file list differs (< expected, > packaged):
$(diff <(echo "$expected") <(echo "$files"))"
awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" {print}' <<<"$listing" | grep -q . && fail "directories not 0755: $listing"
awk '$2 != "root/root" {print}' <<<"$listing" | grep -q . && fail "entries not owned by root/root"

# ---- the maintainer scripts: run against a stand-in udevadm that records
# its calls and answers as a running, a stopped or a failing udev would ----
control=$work/control
run dpkg-deb -e "$deb" "$control"
for script in postinst postrm; do
  [ -x "$control/$script" ] || fail "no executable $script"
  sh -n "$control/$script" || fail "$script is not valid sh"
done
stub=$work/stub
mkdir -p "$stub/udev" "$stub/none"
cat >"$stub/udev/udevadm" <<'STUB'
#!/bin/sh
echo "$*" >>"$STUB_LOG"
[ "$2" = --ping ] && exit "$STUB_PING"
exit "$STUB_OTHERS"
STUB
chmod +x "$stub/udev/udevadm"
refresh="control --ping|control --reload|trigger --subsystem-match=usb --action=change"
# script, argument, udevadm present, ping status, other calls' status, calls expected
while IFS=' ' read -r script argument present ping others calls; do
  log=$work/stub.log
  : >"$log"
  dir=$stub/none
  [ "$present" = yes ] && dir=$stub/udev
  env -i PATH="$dir" STUB_LOG="$log" STUB_PING="$ping" STUB_OTHERS="$others" \
    /bin/sh "$control/$script" "$argument" >/dev/null 2>&1
  status=$?
  seen=$(paste -sd'|' "$log")
  case $calls in refresh) calls=$refresh ;; ping) calls="control --ping" ;; none) calls="" ;; esac
  [ $status -eq 0 ] || fail "$script $argument (udevadm $present, ping $ping, others $others) exited $status"
  [ "$seen" = "$calls" ] ||
    fail "$script $argument (udevadm $present, ping $ping, others $others) called '$seen', not '$calls'"
done <<'CASES'
postinst configure yes 0 0 refresh
postinst configure yes 1 0 ping
postinst configure yes 0 1 refresh
postinst configure no 0 0 none
postrm remove yes 0 0 refresh
postrm purge yes 0 0 refresh
postrm remove yes 0 1 refresh
postrm remove no 0 0 none
postrm upgrade yes 0 0 none
CASES

# ---- the programs from the package's own files ----
root=$work/root
run dpkg-deb -x "$deb" "$root"
dfu=$root/usr/bin/kivo-dfu
out=$("$dfu" --version 2>&1) || fail "kivo-dfu --version failed: $out"
[ "$out" = "kivo-dfu $version" ] || fail "kivo-dfu --version says '$out', not 'kivo-dfu $version'"
out=$("$dfu" info "$sample" 2>&1) || fail "kivo-dfu info failed: $out"
[ "$out" = "$("$build/tools/kivo-dfu/kivo-dfu" info "$sample")" ] ||
  fail "the packaged kivo-dfu prints another info than the built one: $out"
grep -qx 'vendor 0x1209, product 0x0001, device 0x0200' <<<"$out" &&
  grep -qx '  element 0: address 0x08000000, size 98304' <<<"$out" ||
  fail "kivo-dfu info does not describe the demo firmware: $out"
# The program has no command line: it starts offscreen and must still be
# running its dialog when stopped (124 from timeout), with its libraries found.
out=$(QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$work timeout -k 2 3 "$root/usr/bin/kivo-update" 2>&1)
status=$?
[ $status -eq 124 ] || fail "kivo-update ended by itself with status $status: $out"
grep -aq "V $version \[" "$root/usr/bin/kivo-update" ||
  fail "the dialog's version text is not 'V $version [...]'"

# ---- the texts: versions agree, documentation is complete and compressed ----
doc=$root/usr/share
grep -q "<release version=\"$version\"" "$doc/metainfo/org.kivo.Update.metainfo.xml" ||
  fail "the metainfo has no release $version"
head=$(gzip -dc "$doc/doc/kivo-update/changelog.gz" | head -n 1)
[[ $head == "kivo-update ($version) "* ]] || fail "the changelog's newest entry is '$head', not $version"
for page in kivo-dfu kivo-update; do
  gzip -t "$doc/man/man1/$page.1.gz" || fail "$page.1.gz is not gzip"
  gzip -dc "$doc/man/man1/$page.1.gz" | grep -q "^\.TH .*\"$page $version\"" ||
    fail "$page(1) does not carry version $version"
done
# Every command and option kivo-dfu's usage names has its place in kivo-dfu(1).
page=$(gzip -dc "$doc/man/man1/kivo-dfu.1.gz" | sed 's/\\-/-/g')
usage=$("$dfu" --help)
for command in $(sed -n 's/^ *\(usage: \)\{0,1\}kivo-dfu \([a-z]\+\).*/\2/p' <<<"$usage"); do
  grep -q "^\.B kivo-dfu $command\$" <<<"$page" || fail "kivo-dfu(1) lacks the command $command"
done
for option in $(grep -o -- '--[a-z-]\+' <<<"$usage" | sort -u) --help --version; do
  grep -q -- "$option" <<<"$page" || fail "kivo-dfu(1) lacks the option $option"
done

# ---- what a distribution's checkers say ----
for tool in lintian appstreamcli desktop-file-validate; do
  command -v $tool >/dev/null || fail "$tool is not installed (scripts/install-deps.sh installs it)"
done
out=$(appstreamcli validate --no-net "$doc/metainfo/org.kivo.Update.metainfo.xml" 2>&1) ||
  fail "appstreamcli validate: $out"
grep -q '^[EW]:' <<<"$out" && fail "appstreamcli validate warns: $out"
out=$(desktop-file-validate "$doc/applications/org.kivo.Update.desktop" 2>&1)
[ $? -eq 0 ] && [ -z "$out" ] || fail "desktop-file-validate: $out"
lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 ||
  fail "lintian: $(grep -v '^running with root privileges' "$work/lintian.log")"

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed; the package and its files are in $work"
  exit 1
fi
rm -rf "$work"
echo "package $(basename "$deb") checked"
