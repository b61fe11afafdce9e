#!/usr/bin/env bash
# Builds the real-time hand-off libraries' tests with ThreadSanitizer into
# build-tsan/ (configured once) and runs them. Fails on any reported race.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${TAVRINO_TSAN_BUILD_DIR:-$root/build-tsan}"
jobs="${TAVRINO_JOBS:-$(nproc)}"
source "$root/scripts/ccache-env.sh"
targets=(sync-core_tests pcm-core_tests synth-engine_tests)
# The synth engine's tests run here only from its *threads_test.cpp files: the
# build compiles just those (TAVRINO_THREAD_TESTS_ONLY), not the whole suite.
thread_tests_only="synth-engine"

# Compiled with -O1, as is usual for sanitizer builds: much faster to compile
# than -O2.
flags="-O1 -g1 -DNDEBUG"
# Nobody edits and rebuilds in this tree, so its batches are twice the main
# build's: the shared headers are parsed half as often.
batch=32
if [ ! -f "$build/build.ninja" ] ||
    ! grep -qx "TAVRINO_THREAD_TESTS_ONLY:[A-Z]*=$thread_tests_only" "$build/CMakeCache.txt" ||
    ! grep -qx "CMAKE_CXX_FLAGS_RELWITHDEBINFO:STRING=$flags" "$build/CMakeCache.txt" ||
    ! grep -qx "TAVRINO_BATCH_SIZE:STRING=$batch" "$build/CMakeCache.txt"; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRINO_BENCHMARKS=OFF \
    -DTAVRINO_BATCH_SIZE="$batch" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" \
    -DTAVRINO_THREAD_TESTS_ONLY="$thread_tests_only" \
    -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
failed=0
for target in "${targets[@]}"; do
  binary=$(find "$build" -type f -name "$target" -perm -u+x | head -n1)
  if "$binary" --gtest_brief=1; then
    echo "tsan: $target passed"
  else
    echo "tsan: $target FAILED" >&2
    failed=1
  fi
done
exit "$failed"
