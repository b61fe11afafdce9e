#!/usr/bin/env bash
# Shakes the window and sound-server tests loose: runs them again and again
# pinned to two cores while a busy loop runs on every other core, then a few
# times more after a pause each, and tells how often each test failed.
# It builds nothing (it runs the build in ${TAVRINO_BUILD_DIR:-build}) and is
# not part of scripts/test.sh.
#
#   TAVRINO_SHAKE_ROUNDS   runs under load, one after another   (default 20)
#   TAVRINO_SHAKE_PAUSED   runs that each follow a pause         (default 5)
#   TAVRINO_SHAKE_PAUSE    seconds of each pause                 (default 120)
#
# Each run's CTest output is kept in a folder named at the start. Beside the
# tests runs tavrino-stall-watch (built with the tests), which logs each time
# a top-priority thread on the tests' cores woke more than 5 ms late: time in
# which no program could run there. Each run's line gives the longest such
# stall, so a gap a test reports can be set against the machine's own.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${TAVRINO_BUILD_DIR:-$root/build}"
rounds="${TAVRINO_SHAKE_ROUNDS:-20}"
paused="${TAVRINO_SHAKE_PAUSED:-5}"
pause="${TAVRINO_SHAKE_PAUSE:-120}"

# The counts reach shell arithmetic, which would run a command hidden in
# them: only plain numbers are taken.
for setting in "TAVRINO_SHAKE_ROUNDS=$rounds" "TAVRINO_SHAKE_PAUSED=$paused" "TAVRINO_SHAKE_PAUSE=$pause"; do
  if ! [[ "${setting#*=}" =~ ^[0-9]{1,6}$ ]]; then
    echo "shake: ${setting%%=*} must be a whole number, not '${setting#*=}'" >&2
    exit 2
  fi
done
if [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "shake: no build in $build (run scripts/build.sh first)" >&2
  exit 2
fi

# The suites that open a real window on the X display (the *Window suites,
# the dialog screenshots, the start without a display) and those that play
# through a sound server or ALSA's null device (the PulseNull* suites, the
# servers' stream tests, AlsaNull with its PortAudio fallback).
# RealizeInWindow and StageWindow are fretboard windows, no screen's.
tests='^([A-Za-z]*Window\.|DialogScreenshots\.|StartupDisplay\.|PulseNull[A-Za-z]*\.|AlsaNull\.|PulseNullServers/)'
not_tests='^(RealizeInWindow|StageWindow)\.'

# The tests get the last two of the cores this process may use; every other
# one gets a busy loop, at the lowest priority so that it takes only time
# nobody else wants.
cpus=()
IFS=, read -ra ranges <<<"$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)"
for range in "${ranges[@]}"; do
  first=${range%-*}
  last=${range#*-}
  for ((c = first; c <= last; ++c)); do cpus+=("$c"); done
done
if [ "${#cpus[@]}" -lt 2 ]; then
  echo "shake: needs two cores, has ${#cpus[@]}" >&2
  exit 2
fi
test_cpus="${cpus[-2]},${cpus[-1]}"
busy_cpus=("${cpus[@]:0:${#cpus[@]}-2}")

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrino-shake.XXXXXX")
busy_pids=()
watch_pid=
stop_everything() {
  for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$watch_pid" ]; then kill "$watch_pid" 2>/dev/null || true; wait "$watch_pid" 2>/dev/null || true; fi
  "$root/scripts/audio-test-server.sh" stop "$work/pulseaudio" || true
  "$root/scripts/audio-test-server.sh" stop "$work/pipewire" || true
}
trap stop_everything EXIT
trap 'exit 130' INT TERM

# The sound servers as scripts/test.sh starts them, on the tests' cores.
if audio_server=$(taskset -c "$test_cpus" "$root/scripts/audio-test-server.sh" start "$work/pulseaudio"); then
  export PULSE_SERVER="${audio_server#PULSE_SERVER=}"
else
  echo "shake: the PulseAudio test server did not start: its tests will skip" >&2
fi
if audio_server=$(taskset -c "$test_cpus" "$root/scripts/audio-test-server.sh" start "$work/pipewire" pipewire); then
  export TAVRINO_PIPEWIRE_SERVER="${audio_server#PULSE_SERVER=}"
else
  echo "shake: the PipeWire test session did not start: its tests will skip" >&2
fi

busy_on() {
  if [ "${#busy_cpus[@]}" -eq 0 ]; then return; fi
  local list
  list=$(IFS=,; echo "${busy_cpus[*]}")
  # stress-ng keeps its files in a folder it can write, or does not start
  # (an unprivileged user's working folder may be read-only); the busy loops
  # must be running before a run counts as under load.
  if command -v stress-ng >/dev/null 2>&1; then
    nice -n 19 taskset -c "$list" stress-ng --cpu "${#busy_cpus[@]}" --temp-path "$work" --quiet >/dev/null 2>&1 &
    local stress=$! begun=$SECONDS
    busy_pids+=("$stress")
    # Its workers are its children; it refuses at once, or starts them.
    until [ -n "$(cat "/proc/$stress/task/$stress/children" 2>/dev/null)" ]; do
      if ! kill -0 "$stress" 2>/dev/null || [ $((SECONDS - begun)) -ge 60 ]; then
        echo "shake: stress-ng did not start its busy loops" >&2
        exit 1
      fi
      sleep 0.1
    done
  else
    for c in "${busy_cpus[@]}"; do
      nice -n 19 taskset -c "$c" bash -c 'while :; do :; done' &
      busy_pids+=("$!")
    done
  fi
}
busy_off() {
  for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy_pids=()
}

stalls="$work/stalls.log"
: >"$stalls"
watch="$build/test-support/tavrino-stall-watch"
if [ -x "$watch" ]; then
  taskset -c "$test_cpus" "$watch" "$stalls" &
  watch_pid=$!
else
  echo "shake: $watch is not built: the machine's stalls go unmeasured" >&2
fi
# The longest stall logged between two wall-clock times.
longest_stall() {
  awk -v from="$1" -v to="$2" '$1 >= from && $1 <= to && $4 > most { most = $4 }
    END { if (most == 0) print "none over 5 ms"; else printf "%.1f ms\n", most }' "$stalls"
}

# One run of the tests on the two cores; its output goes to $work/run-N.log.
# Window tests need a display: as scripts/test.sh does, a virtual X server
# for the run when there is none.
runs=0
run_once() {
  local log="$work/run-$1.log" began
  runs=$((runs + 1))
  began=$(date +%s.%N)
  (cd "$build" && taskset -c "$test_cpus" "$root/scripts/with-display.sh" \
    ctest -R "$tests" -E "$not_tests" -j 2 --output-on-failure) >"$log" 2>&1 || true
  # CTest names each failed test in its closing list: "  12 - Suite.Name (Failed)";
  # a parametrised test's name ends in "  # GetParam() = ...", left out here.
  sed -n '/^The following tests FAILED:/,$ s/^[[:space:]]*[0-9]* - \(.*\) (.*)$/\1/p' "$log" |
    sed 's/  # GetParam() = .*//' >"$work/failed-$1.txt"
  local ran
  ran=$(grep -o 'tests failed out of [0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  echo "shake: run $1 ($2): $(wc -l <"$work/failed-$1.txt") of $ran failed;" \
    "longest stall of the test cores: $(longest_stall "$began" "$(date +%s.%N)")"
}

echo "shake: tests on cores $test_cpus; busy loops on ${#busy_cpus[@]} other cores; output in $work"
busy_on
for ((i = 1; i <= rounds; ++i)); do run_once "$i" "under load"; done
busy_off
for ((i = 1; i <= paused; ++i)); do
  sleep "$pause"
  run_once "$((rounds + i))" "after a pause of $pause s"
done

failures=0
if [ "$runs" -gt 0 ]; then
  failures=$(cat "$work"/failed-*.txt | wc -l)
  cat "$work"/failed-*.txt | sort | uniq -c | sort -rn | while read -r count name; do
    echo "shake: $name failed $count of $runs runs"
  done
fi
echo "shake: stalls of the test cores over 20 ms: $(awk '$4 > 20' "$stalls" | wc -l)," \
  "the longest: $(longest_stall 0 9999999999)"
echo "shake: $runs runs, $failures failures"
[ "$failures" -eq 0 ]
