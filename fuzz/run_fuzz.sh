#!/usr/bin/env bash
# make fuzz: builds the libFuzzer targets with clang in build-fuzz and runs
# each for FUZZ_SECONDS (default 60). New inputs go to a work corpus in the
# build folder, never into the committed seeds; a crash stops the run and is
# saved as build-fuzz/fuzz/<target>/crash-* (copy it into fuzz/<target>/corpus
# once fixed, so the replay tests keep it).
#   fuzz/run_fuzz.sh [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${FUZZ_BUILD:-build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-60}
JOBS=${JOBS:-$(nproc)}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/*/; do
    name=$(basename "$dir")
    [ -f "$dir/CMakeLists.txt" ] && targets+=("$name")
  done
fi

if [ ! -f "$BUILD/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$BUILD" -j "$JOBS" --target "${targets[@]/%/_fuzz}"

for name in "${targets[@]}"; do
  out="$BUILD/fuzz/$name"
  work="$out/corpus-work"
  mkdir -p "$work"
  seeds=()
  if [ -d "fuzz/$name/corpus" ]; then
    seeds+=("fuzz/$name/corpus")
  elif cmake --build "$BUILD" --target "${name}_seeds" >/dev/null 2>&1; then
    # A target without a committed corpus gets its seeds from its seed program.
    "$out/${name}_seeds" "$out/seeds"
    seeds+=("$out/seeds")
  fi
  echo "== $name: ${SECONDS_EACH}s"
  "$out/${name}_fuzz" -max_total_time="$SECONDS_EACH" -timeout=30 -rss_limit_mb=2048 \
    -artifact_prefix="$out/" -print_final_stats=1 "$work" "${seeds[@]}"
done
