#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (CTest over GoogleTest).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build="${TAVRINO_BUILD_DIR:-$root/build}"
jobs="${TAVRINO_JOBS:-$(nproc)}"
# Fuzzing runs first so that CTest's summary ends the output; either failing
# fails the command.
fuzz_status=0
if [ -z "${TAVRINO_SKIP_FUZZ:-}" ]; then
  "$root/scripts/fuzz.sh" || fuzz_status=$?
fi
# The real-time hand-off tests once more under ThreadSanitizer.
tsan_status=0
if [ -z "${TAVRINO_SKIP_TSAN:-}" ]; then
  "$root/scripts/tsan.sh" || tsan_status=$?
fi
cd "$build"
status=0
# Window tests need a display: give the whole run one virtual X server.
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null 2>&1; then
  xvfb-run -a -s "-screen 0 1920x1200x24" ctest --output-on-failure -j "$jobs" "$@" || status=$?
else
  ctest --output-on-failure -j "$jobs" "$@" || status=$?
fi
if [ "$fuzz_status" -ne 0 ]; then
  echo "Fuzzing failed (see the fuzz output above)" >&2
  if [ "$status" -eq 0 ]; then status=$fuzz_status; fi
fi
if [ "$tsan_status" -ne 0 ]; then
  echo "ThreadSanitizer run failed (see the tsan output above)" >&2
  if [ "$status" -eq 0 ]; then status=$tsan_status; fi
fi
exit "$status"
