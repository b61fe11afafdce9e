#!/usr/bin/env bash
# Shakes tests loose: runs them again and again pinned to two cores while a
# busy loop runs on every other core, then a few times more after a pause
# each, and tells how often each test failed. Before those it can run them
# on every core with nothing else running, as on an idle many-core desktop,
# where children and servers start faster than the tests that watch them.
# It builds nothing (it runs the build in ${TAVRINO_BUILD_DIR:-build}) and is
# not part of scripts/test.sh.
#
#   TAVRINO_SHAKE_SUITE    paced: the window and sound-server tests;
#                          all: every test of the CTest suite  (default paced)
#   TAVRINO_SHAKE_FREE     runs on every core, nothing else running, first
#                                                               (default 0)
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
suite="${TAVRINO_SHAKE_SUITE:-paced}"
free="${TAVRINO_SHAKE_FREE:-0}"
rounds="${TAVRINO_SHAKE_ROUNDS:-20}"
paused="${TAVRINO_SHAKE_PAUSED:-5}"
pause="${TAVRINO_SHAKE_PAUSE:-120}"

# The counts reach shell arithmetic, which would run a command hidden in
# them: only plain numbers are taken.
for setting in "TAVRINO_SHAKE_FREE=$free" "TAVRINO_SHAKE_ROUNDS=$rounds" "TAVRINO_SHAKE_PAUSED=$paused" "TAVRINO_SHAKE_PAUSE=$pause"; do
  if ! [[ "${setting#*=}" =~ ^[0-9]{1,6}$ ]]; then
    echo "shake: ${setting%%=*} must be a whole number, not '${setting#*=}'" >&2
    exit 2
  fi
done
if [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "shake: no build in $build (run scripts/build.sh first)" >&2
  exit 2
fi

# paced: the suites that open a real window on the X display (the *Window
# suites, the dialog screenshots, the start without a display) and those
# that play through a sound server or ALSA's null device (the PulseNull*
# suites, the servers' stream tests, AlsaNull with its PortAudio fallback);
# RealizeInWindow and StageWindow are fretboard windows, no screen's.
# all: the whole suite, as scripts/test.sh runs it.
case "$suite" in
paced)
  selection=(-R '^([A-Za-z]*Window\.|DialogScreenshots\.|StartupDisplay\.|PulseNull[A-Za-z]*\.|AlsaNull\.|PulseNullServers/)'
    -E '^(RealizeInWindow|StageWindow)\.')
  ;;
all) selection=() ;;
*)
  echo "shake: TAVRINO_SHAKE_SUITE must be paced or all, not '$suite'" >&2
  exit 2
  ;;
esac

# The loaded runs get the last two of the cores this process may use; every
# other one gets a busy loop, at the lowest priority so that it takes only
# time nobody else wants. The free runs get them all.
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
all_cpus=$(IFS=,; echo "${cpus[*]}")
pair_cpus="${cpus[-2]},${cpus[-1]}"
busy_cpus=("${cpus[@]:0:${#cpus[@]}-2}")

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrino-shake.XXXXXX")
busy_pids=()
watch_pid=
servers_on=
stop_servers() {
  "$root/scripts/audio-test-server.sh" stop "$work/pulseaudio" || true
  "$root/scripts/audio-test-server.sh" stop "$work/pipewire" || true
  servers_on=
}
stop_watch() {
  if [ -n "$watch_pid" ]; then kill "$watch_pid" 2>/dev/null || true; wait "$watch_pid" 2>/dev/null || true; fi
  watch_pid=
}
stop_everything() {
  for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  stop_watch
  stop_servers
}
trap stop_everything EXIT
trap 'exit 130' INT TERM

stalls="$work/stalls.log"
: >"$stalls"
watch="$build/test-support/tavrino-stall-watch"
if [ ! -x "$watch" ]; then
  echo "shake: $watch is not built: the machine's stalls go unmeasured" >&2
fi

# The sound servers as scripts/test.sh starts them, and the stall watch,
# on the cores the tests are given ($1); started again when those change.
place_on() {
  [ "$servers_on" != "$1" ] || return 0
  stop_servers
  stop_watch
  unset PULSE_SERVER TAVRINO_PIPEWIRE_SERVER
  if audio_server=$(taskset -c "$1" "$root/scripts/audio-test-server.sh" start "$work/pulseaudio"); then
    export PULSE_SERVER="${audio_server#PULSE_SERVER=}"
  else
    echo "shake: the PulseAudio test server did not start: its tests will skip" >&2
  fi
  if audio_server=$(taskset -c "$1" "$root/scripts/audio-test-server.sh" start "$work/pipewire" pipewire); then
    export TAVRINO_PIPEWIRE_SERVER="${audio_server#PULSE_SERVER=}"
  else
    echo "shake: the PipeWire test session did not start: its tests will skip" >&2
  fi
  if [ -x "$watch" ]; then
    taskset -c "$1" "$watch" "$stalls" &
    watch_pid=$!
  fi
  servers_on=$1
}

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

# The longest stall logged between two wall-clock times.
longest_stall() {
  awk -v from="$1" -v to="$2" '$1 >= from && $1 <= to && $4 > most { most = $4 }
    END { if (most == 0) print "none over 5 ms"; else printf "%.1f ms\n", most }' "$stalls"
}

# One run of the tests on the cores $3 with as many jobs as cores; its
# output goes to $work/run-N.log and the names of the tests that failed to
# $work/failed-KIND-N.txt ($2 is free, load or pause). Window tests need a
# display: as scripts/test.sh does, a virtual X server for the run when
# there is none.
runs=0
run_once() {
  local log="$work/run-$1.log" failed="$work/failed-$2-$1.txt" began jobs
  runs=$((runs + 1))
  place_on "$3"
  jobs=$(tr ',' '\n' <<<"$3" | wc -l)
  began=$(date +%s.%N)
  (cd "$build" && taskset -c "$3" "$root/scripts/with-display.sh" \
    ctest "${selection[@]}" -j "$jobs" --output-on-failure) >"$log" 2>&1 || true
  # CTest names each failed test in its closing list: "  12 - Suite.Name (Failed)";
  # a parametrised test's name ends in "  # GetParam() = ...", left out here.
  sed -n '/^The following tests FAILED:/,$ s/^[[:space:]]*[0-9]* - \(.*\) (.*)$/\1/p' "$log" |
    sed 's/  # GetParam() = .*//' >"$failed"
  local ran
  ran=$(grep -o 'tests failed out of [0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  echo "shake: run $1 ($4): $(wc -l <"$failed") of $ran failed;" \
    "longest stall of the test cores: $(longest_stall "$began" "$(date +%s.%N)")"
}

echo "shake: suite $suite; $free free runs on cores $all_cpus, then $rounds on cores $pair_cpus" \
  "with busy loops on ${#busy_cpus[@]} other cores and $paused after a pause; output in $work"
for ((i = 1; i <= free; ++i)); do run_once "$i" free "$all_cpus" "every core, nothing else running"; done
if [ "$rounds" -gt 0 ]; then
  # The servers move to the two cores before the load starts.
  place_on "$pair_cpus"
  busy_on
  for ((i = 1; i <= rounds; ++i)); do run_once "$((free + i))" load "$pair_cpus" "under load"; done
  busy_off
fi
for ((i = 1; i <= paused; ++i)); do
  sleep "$pause"
  run_once "$((free + rounds + i))" pause "$pair_cpus" "after a pause of $pause s"
done

# Each test that failed, with how often in each kind of run.
failures=0
if [ "$runs" -gt 0 ]; then
  failures=$(cat "$work"/failed-*.txt | wc -l)
  cat "$work"/failed-*.txt | sort | uniq -c | sort -rn | while read -r count name; do
    line="shake: $name failed $count of $runs runs:" sep=
    for kind in "free:on every core" "load:under load" "pause:after a pause"; do
      total=$(find "$work" -name "failed-${kind%%:*}-*.txt" | wc -l)
      [ "$total" -gt 0 ] || continue
      line="$line$sep $(cat "$work"/failed-"${kind%%:*}"-*.txt | grep -cxF -- "$name" || true) of $total ${kind#*:}"
      sep=,
    done
    echo "$line"
  done
fi
echo "shake: stalls of the test cores over 20 ms: $(awk '$4 > 20' "$stalls" | wc -l)," \
  "the longest: $(longest_stall 0 9999999999)"
echo "shake: $runs runs, $failures failures"
[ "$failures" -eq 0 ]
