#!/usr/bin/env bash
# Builds every libFuzzer target with clang into build-fuzz/ (configured once)
# and runs each over a copy of its seed corpus for a small fixed budget.
# Fails when any fuzzer finds a crash, a leak or a hang.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${TAVRINO_FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="${TAVRINO_JOBS:-$(nproc)}"
runs="${TAVRINO_FUZZ_RUNS:-20000}"
total_seconds="${TAVRINO_FUZZ_TOTAL_SECONDS:-90}"
source "$root/scripts/ccache-env.sh"

# Sanitizer builds are compiled with -O1, as is usual for them: it compiles
# much faster than -O2 and keeps the reports' stacks close to the source.
flags="-O1 -g1 -DNDEBUG"
# Nobody edits and rebuilds in this tree, so its batches are twice the main
# build's: the shared headers are parsed half as often.
batch=32
if [ ! -f "$build/build.ninja" ] ||
    ! grep -qx "CMAKE_CXX_FLAGS_RELWITHDEBINFO:STRING=$flags" "$build/CMakeCache.txt" ||
    ! grep -qx "TAVRINO_BATCH_SIZE:STRING=$batch" "$build/CMakeCache.txt"; then
  CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRINO_FUZZ=ON -DBUILD_TESTING=OFF -DTAVRINO_BENCHMARKS=OFF \
    -DTAVRINO_BATCH_SIZE="$batch" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" >/dev/null
fi
cmake --build "$build" -j "$jobs" --target fuzzers

manifest="$build/fuzzers.txt"
count=$(grep -c . "$manifest" || true)
if [ "$count" -eq 0 ]; then
  echo "fuzz: no fuzz targets"
  exit 0
fi
# The whole run stays inside the total budget: each fuzzer gets its share,
# at most 20 seconds.
seconds=$(( total_seconds / count ))
if [ "$seconds" -gt 20 ]; then seconds=20; fi
if [ "$seconds" -lt 2 ]; then seconds=2; fi

# One input may run two minutes before libFuzzer counts it as a hang: a
# limit for a hang, not for an input that a slow, busy machine runs slowly.
input_timeout=120

artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
failed=0
while IFS=$'\t' read -r -u 3 name binary corpus; do
  [ -n "$name" ] || continue
  work=$(mktemp -d)
  if [ -d "$corpus" ]; then cp -R "$corpus"/. "$work"/; fi
  log="$artifacts/$name.log"
  if "$binary" -runs="$runs" -max_total_time="$seconds" -timeout="$input_timeout" -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts/$name-" -print_final_stats=1 "$work" </dev/null >"$log" 2>&1; then
    echo "fuzz: $name passed ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?') runs)"
  else
    echo "fuzz: $name FAILED; log and reproducer in $artifacts" >&2
    tail -n 60 "$log" >&2
    failed=1
  fi
  rm -rf "$work"
done 3<"$manifest"
exit "$failed"
