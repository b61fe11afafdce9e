#!/usr/bin/env bash
# The guitar strings' lane renders and the engine's string group once under
# valgrind's memcheck: no value is computed from memory never written. A
# small fixed set (about ten seconds); runs on the build made by
# scripts/build.sh.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${TAVRINO_BUILD_DIR:-$root/build}"
if ! command -v valgrind >/dev/null 2>&1; then
  echo "memcheck: valgrind is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
status=0
check() {
  local program="$1" filter="$2"
  if ! valgrind --tool=memcheck --error-exitcode=9 --track-origins=yes -q "$build/$program" \
       --gtest_filter="$filter" --gtest_brief=1; then
    echo "memcheck: $program $filter FAILED" >&2
    status=1
  fi
}
check synth-instruments/synth-instruments_tests 'GuitarStringGroupRender.*:WaveguideBlocks.ABlockIsTheSamplesOneByOne'
check synth-engine/synth-engine_tests 'EngineStringGroup.*:EngineStrum.*'
exit "$status"
