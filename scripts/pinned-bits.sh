#!/usr/bin/env bash
# The tests that pin output bits, once more with glibc's FMA and AVX2 forms of
# its math functions switched off, as on a processor without them: one build
# must give the same bits on every x86-64 processor. Runs on the build made by
# scripts/build.sh.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${TAVRINO_BUILD_DIR:-$root/build}"
filter='*Recorded*:*Pinned*:*Digest*:*Bits*:*Hash*'
status=0
for library in dsp-core fft-core filter-core fx-core synth-phase synth-instruments synth-modular synth-engine pcm-core \
               tavrino-engine; do
  if ! GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA "$build/$library/${library}_tests" --gtest_filter="$filter" \
       --gtest_brief=1; then
    echo "pinned bits without FMA: $library FAILED" >&2
    status=1
  fi
done
exit "$status"
