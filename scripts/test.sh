#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (CTest over GoogleTest).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build="${TAVRINO_BUILD_DIR:-$root/build}"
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
# The tests that pin output bits once more with glibc's FMA forms of its
# math functions off.
pinned_status=0
"$root/scripts/pinned-bits.sh" || pinned_status=$?
# The guitar's lane renders once under memcheck.
memcheck_status=0
"$root/scripts/memcheck.sh" || memcheck_status=$?
# The paced audio tests play into a private PulseAudio null sink; the
# server is stopped however this script ends.
audio_server_dir=$(mktemp -d)
stop_audio_servers() {
  "$root/scripts/audio-test-server.sh" stop "$audio_server_dir/pulseaudio" || true
  "$root/scripts/audio-test-server.sh" stop "$audio_server_dir/pipewire" || true
  rm -rf "$audio_server_dir"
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
cd "$build"
status=0
# Window tests need a display: give the whole run one virtual X server. Xvfb
# picks a free display itself and writes its number once it accepts clients
# (-displayfd), keeps running while no client is connected (-noreset), and
# takes only clients with the run's cookie (one entry for any display).
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null 2>&1; then
  display_dir=$(mktemp -d)
  { printf '\377\377\000\000\000\000\000\022MIT-MAGIC-COOKIE-1\000\020'; head -c 16 /dev/urandom; } >"$display_dir/auth"
  mkfifo "$display_dir/ready"
  Xvfb -displayfd 3 -auth "$display_dir/auth" -nolisten tcp -noreset -screen 0 1920x1200x24 \
    3>"$display_dir/ready" >"$display_dir/log" 2>&1 &
  display_pid=$!
  stop_display() {
    kill "$display_pid" 2>/dev/null || true
    wait "$display_pid" 2>/dev/null || true
    rm -rf "$display_dir"
  }
  trap 'stop_display; stop_audio_servers' EXIT
  # Two minutes is a bound for a hang: the server starts in about a second.
  if read -r -t 120 display_number <"$display_dir/ready" && [ -n "$display_number" ]; then
    DISPLAY=":$display_number" XAUTHORITY="$display_dir/auth" ctest --output-on-failure -j "$jobs" "$@" || status=$?
  else
    echo "The test display did not start:" >&2
    cat "$display_dir/log" >&2
    status=1
  fi
else
  ctest --output-on-failure -j "$jobs" "$@" || status=$?
fi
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
