#!/usr/bin/env bash
# A private PulseAudio server with one null sink ("tavrino_null", 48 kHz,
# float samples, so that only missing audio records as exact zeros) for the
# paced audio tests. It schedules its own threads in real time as a
# desktop's server does (rtkit grants it there; as root it takes it).
#   audio-test-server.sh start DIR   starts it with its socket in DIR, waits
#                                    until it answers and prints
#                                    PULSE_SERVER=unix:DIR/native
#   audio-test-server.sh stop DIR    ends the server started in DIR
# As root PulseAudio warns and runs. Its state (cookie, runtime files) stays
# inside DIR.
set -euo pipefail
usage() {
  echo "usage: $0 start|stop DIR" >&2
  exit 2
}
[ "$#" -eq 2 ] || usage
action="$1"
dir="$2"

case "$action" in
start)
  mkdir -p "$dir/home" "$dir/runtime"
  chmod 700 "$dir/runtime"
  dir=$(cd "$dir" && pwd)
  if [ -f "$dir/pid" ] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
    echo "audio-test-server: a server is already running in $dir" >&2
    exit 1
  fi
  HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/home/.config" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes --use-pid-file=no \
      --realtime=yes --high-priority=yes \
      --log-target=stderr \
      -L "module-native-protocol-unix socket=$dir/native auth-anonymous=1" \
      -L "module-null-sink sink_name=tavrino_null rate=48000 format=float32le" \
      </dev/null >"$dir/server.log" 2>&1 &
  echo $! >"$dir/pid"
  for _ in $(seq 1 100); do
    if PULSE_SERVER="unix:$dir/native" pactl info >/dev/null 2>&1; then
      echo "PULSE_SERVER=unix:$dir/native"
      exit 0
    fi
    if ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "audio-test-server: PulseAudio did not start; its log:" >&2
  tail -n 20 "$dir/server.log" >&2 || true
  "$0" stop "$dir" || true
  exit 1
  ;;
stop)
  [ -f "$dir/pid" ] || exit 0
  pid=$(cat "$dir/pid")
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then kill -9 "$pid" 2>/dev/null || true; fi
  fi
  rm -f "$dir/pid" "$dir/native"
  ;;
*)
  usage
  ;;
esac
