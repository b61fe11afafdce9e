#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (CTest over GoogleTest).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${TAVRINO_BUILD_DIR:-$root/build}"
# Each step's wall time goes to a file that is summed up at the end.
steps_file=$(mktemp)
step_started=$SECONDS
step_done() {
  echo "$1 $((SECONDS - step_started))" >>"$steps_file"
  step_started=$SECONDS
}
"$root/scripts/install-deps.sh"
step_done install
"$root/scripts/build.sh"
step_done build
jobs="${TAVRINO_JOBS:-$(nproc)}"
# The README's run command must start the build just made: its version and
# usage answers are checked (standard output and exit code); build messages
# belong on standard error.
run_status=0
check_run() {
  local pattern="$1" out rc=0 errors
  shift
  errors=$(mktemp)
  out=$("$root/scripts/run.sh" "$@" 2>"$errors") || rc=$?
  if [ "$rc" -ne 0 ] || ! printf '%s\n' "$out" | grep -Pzq "$pattern"; then
    echo "run: scripts/run.sh $* FAILED (exit $rc); standard output:" >&2
    printf '%s\n' "$out" >&2
    echo "standard error (last lines):" >&2
    tail -n 20 "$errors" >&2
    run_status=1
  else
    echo "run: scripts/run.sh $* passed"
  fi
  rm -f "$errors"
}
check_run '\Atavrino 0\.2\.2\n\z' --version
check_run '\ATavrino\n\nUsage: tavrino [^\n]+\n\z' --help
step_done "run command"

# Fuzzing runs first so that CTest's summary ends the output; either failing
# fails the command.
fuzz_status=0
if [ -z "${TAVRINO_SKIP_FUZZ:-}" ]; then
  "$root/scripts/fuzz.sh" || fuzz_status=$?
  step_done fuzz
fi
# The real-time hand-off tests once more under ThreadSanitizer.
tsan_status=0
if [ -z "${TAVRINO_SKIP_TSAN:-}" ]; then
  "$root/scripts/tsan.sh" || tsan_status=$?
  step_done ThreadSanitizer
fi
# The tests that pin output bits once more with glibc's FMA forms of its
# math functions off.
pinned_status=0
"$root/scripts/pinned-bits.sh" || pinned_status=$?
step_done pinned-bits
# The guitar's lane renders once under memcheck.
memcheck_status=0
"$root/scripts/memcheck.sh" || memcheck_status=$?
step_done memcheck
# The paced audio tests play into a private PulseAudio null sink; the
# server is stopped however this script ends.
audio_server_dir=$(mktemp -d)
stop_audio_servers() {
  "$root/scripts/audio-test-server.sh" stop "$audio_server_dir/pulseaudio" || true
  "$root/scripts/audio-test-server.sh" stop "$audio_server_dir/pipewire" || true
  rm -rf "$audio_server_dir"
  rm -f "$steps_file"
}
trap stop_audio_servers EXIT
if audio_server=$("$root/scripts/audio-test-server.sh" start "$audio_server_dir/pulseaudio"); then
  export "$audio_server"
else
  echo "The PulseAudio test server did not start: its tests will skip" >&2
fi
# They play into a private PipeWire session's null sink too, reached through
# its PulseAudio interface (TAVRINO_PIPEWIRE_SERVER); stopped the same way.
if audio_server=$("$root/scripts/audio-test-server.sh" start "$audio_server_dir/pipewire" pipewire); then
  export TAVRINO_PIPEWIRE_SERVER="${audio_server#PULSE_SERVER=}"
else
  echo "The PipeWire test session did not start: its tests will skip" >&2
fi
step_done "sound servers"
cd "$build"
status=0
junit="$build/Testing/last-run.xml"
rm -f "$junit"
# Window tests need a display: the whole run gets one virtual X server.
"$root/scripts/with-display.sh" ctest --output-on-failure --output-junit "$junit" -j "$jobs" "$@" || status=$?
step_done ctest
python3 "$root/scripts/test-times.py" "$steps_file" "$junit" || true
# The first failing step's status is the command's; each failure is named.
note_step() {
  if [ "$1" -ne 0 ]; then
    echo "$2" >&2
    if [ "$status" -eq 0 ]; then status=$1; fi
  fi
}
note_step "$run_status" "The run command failed (see its output above)"
note_step "$fuzz_status" "Fuzzing failed (see the fuzz output above)"
note_step "$pinned_status" "Pinned bits without FMA failed (see the output above)"
note_step "$memcheck_status" "The memcheck run failed (see the output above)"
note_step "$tsan_status" "ThreadSanitizer run failed (see the tsan output above)"
exit "$status"
