#!/usr/bin/env bash
# kivo-dfu.exe, run under Wine, says what the Linux build's kivo-dfu says:
# each case of the table runs both programs with the same arguments, each
# in its own copy of the same folder of input files, and compares standard
# output, standard error and exit status byte for byte, and the files the
# folders hold afterwards (names and bytes). Arguments are relative names,
# so no absolute path differs between the two. No device is attached: the
# device commands answer as they do without one.
#   compare_with_linux.sh LINUX_KIVO_DFU WORK_FOLDER WINDOWS_RUNNER...
# WINDOWS_RUNNER is the command that runs kivo-dfu.exe (the Wine runner,
# its build folder and the program).
set -uo pipefail
linux=$1 work=$2
shift 2
windows=("$@")
[ -x "$linux" ] || { echo "no Linux kivo-dfu at $linux (make windows builds it)" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/inputs/somefolder"
cd "$work/inputs" || exit 1

# Input files with every byte a text mode changes: CR LF, LF, Ctrl+Z, NUL.
perl -e 'print "\r\n\x1a\0\n"; print map { chr(($_ * 37 + 13) % 256) } 0 .. 299' >fw.bin
# Intel HEX as many Windows tools write it, with CR LF line ends: 32 bytes
# at 0x08004000 and the end record.
perl -e '
  sub rec { my ($t, $o, @d) = @_; my @b = (scalar @d, $o >> 8, $o & 255, $t, @d);
            my $s = 0; $s += $_ for @b; push @b, (-$s) & 255;
            return ":" . join("", map { sprintf "%02X", $_ } @b) . "\r\n"; }
  print rec(4, 0, 0x08, 0x00), rec(0, 0x4000, map { ($_ * 5 + 1) % 256 } 0 .. 15),
        rec(0, 0x4010, map { ($_ * 11 + 3) % 256 } 0 .. 15), rec(1, 0)' >fw.hex
"$linux" make good.dfu --vid 0x1209 --pid 0x0001 --alt 0 --name "Internal Flash" fw.bin@0x08000000 \
  --alt 1 fw.hex >/dev/null || exit 1
"$linux" make --plain plain.dfu --vid 0x1209 --pid 0x0002 fw.bin >/dev/null || exit 1
cp good.dfu "Prüfung_µ.dfu"
perl -pe 'BEGIN { binmode STDIN; binmode STDOUT; $/ = \1 } $_ = chr(ord($_) ^ 1) if $. == 40' good.dfu >broken.dfu
head -c 20 good.dfu >short.dfu
printf 'hello\r\n' >notdfu.txt

cases=0
failed=0
# check NAME ARGUMENT...: one case.
check() {
  local name=$1
  shift
  cases=$((cases + 1))
  local side
  for side in linux windows; do
    rm -rf "$work/$side" "$work/$side".*
    cp -r "$work/inputs" "$work/$side"
  done
  (cd "$work/linux" && "$linux" "$@" >"$work/linux.out" 2>"$work/linux.err" </dev/null; echo $? >"$work/linux.status")
  (cd "$work/windows" && "${windows[@]}" "$@" >"$work/windows.out" 2>"$work/windows.err" </dev/null
    echo $? >"$work/windows.status")
  local differs=""
  cmp -s "$work/linux.status" "$work/windows.status" || differs+=" exit-status"
  cmp -s "$work/linux.out" "$work/windows.out" || differs+=" standard-output"
  cmp -s "$work/linux.err" "$work/windows.err" || differs+=" standard-error"
  diff -r "$work/linux" "$work/windows" >/dev/null || differs+=" files"
  if [ -n "$differs" ]; then
    failed=$((failed + 1))
    echo "DIFFERS $name (kivo-dfu $*):$differs"
    echo "  exit status: Linux $(cat "$work/linux.status"), Windows $(cat "$work/windows.status")"
    diff <(cat -A "$work/linux.out") <(cat -A "$work/windows.out") | head -20 | sed 's/^/  out /'
    diff <(cat -A "$work/linux.err") <(cat -A "$work/windows.err") | head -20 | sed 's/^/  err /'
    diff -r "$work/linux" "$work/windows" | head -10 | sed 's/^/  files /'
  else
    echo "same    $name (exit status $(cat "$work/linux.status"))"
  fi
}

check help --help
check version --version
check no-arguments
check unknown-command bogus
check info-without-file info
check info-missing-file info missing.dfu
check info info good.dfu
check info-json info good.dfu --json
check info-plain-json info plain.dfu --json
check info-utf8-name "info" "Prüfung_µ.dfu"
check info-utf8-name-json info "Prüfung_µ.dfu" --json
check info-broken info broken.dfu
check info-broken-json info broken.dfu --json
check info-short info short.dfu
check info-not-dfu info notdfu.txt
check info-folder info somefolder
check info-help info --help
check make-binary make out.dfu --vid 0x1209 --pid 0x0001 --alt 0 --name "Internal Flash" fw.bin@0x08000000
check make-hex make out.dfu --alt 0 fw.hex
check make-plain make --plain out.dfu --vid 0x1209 fw.bin
check make-utf8-name make "Prüfung_µ-2.dfu" --alt 0 fw.bin@0x08000000
check make-over-a-file make good.dfu --alt 3 fw.bin@0x20000000
check make-missing-input make out.dfu --alt 0 missing.bin@0x0
check make-without-input make out.dfu
check make-one-alternate-twice make out.dfu --alt 0 fw.bin@0x0 --alt 0 fw.bin@0x1000
check make-binary-without-address make out.dfu --alt 0 fw.bin
check make-into-a-folder make somefolder --alt 0 fw.bin@0x0
check make-into-a-missing-folder make nowhere/out.dfu --alt 0 fw.bin@0x0
check list list
check list-json list --json
check flash-without-device flash good.dfu
check flash-json-without-device flash good.dfu --json
check flash-without-file flash
check flash-unknown-option flash good.dfu --bogus
check read-without-device read out.bin --address 0x08000000 --length 16
check detach-without-device detach
check read-help read --help

echo "$((cases - failed)) of $cases cases the same"
[ "$failed" -eq 0 ]
