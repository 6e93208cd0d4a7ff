#!/usr/bin/env bash
# make fuzz: builds the libFuzzer targets in the clang sanitizer tree
# (build-asan, configured by the Makefile) and runs each for FUZZ_SECONDS
# (default 60) on its corpus. New inputs go to a work corpus in the build
# tree, never into the committed corpus; a crash stops the run and is saved
# as build-asan/fuzz/<target>/crash-* (copy it into fuzz/<target>/corpus once
# fixed, so the replay tests keep it). Each target's final statistics (inputs
# run, coverage) end its output.
#   fuzz/run_fuzz.sh [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${FUZZ_BUILD:-build-asan}
SECONDS_EACH=${FUZZ_SECONDS:-60}
JOBS=${JOBS:-$(nproc)}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/*/; do
    [ -f "$dir/CMakeLists.txt" ] && targets+=("$(basename "$dir")")
  done
fi

if [ ! -f "$BUILD/build.ninja" ]; then
  echo "run_fuzz.sh: $BUILD is not configured; run \`make fuzz\`" >&2
  exit 2
fi
cmake --build "$BUILD" -j "$JOBS" --target "${targets[@]/%/_fuzz}"

# Absolute paths: a target may change its working folder (kivo_dfu does).
for name in "${targets[@]}"; do
  out="$PWD/$BUILD/fuzz/$name"
  mkdir -p "$out/corpus-work"
  echo "== $name: ${SECONDS_EACH}s"
  "$out/${name}_fuzz" -max_total_time="$SECONDS_EACH" -timeout=30 -rss_limit_mb=2048 \
    -artifact_prefix="$out/" -print_final_stats=1 "$out/corpus-work" "$PWD/fuzz/$name/corpus"
done
