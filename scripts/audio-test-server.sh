#!/usr/bin/env bash
# A private sound server with one null sink ("tavrino_null", "Null Output",
# 48 kHz, float samples, so that only missing audio records as exact zeros)
# for the paced audio tests: PulseAudio, or a PipeWire session (PipeWire,
# WirePlumber and pipewire-pulse, with a D-Bus session bus of its own) that
# clients reach through its PulseAudio interface. The servers schedule their
# own threads in real time as a desktop's do (rtkit grants it there; as root
# they take it).
#   audio-test-server.sh start DIR [pulseaudio|pipewire]
#                        starts it with its sockets in DIR, waits until it
#                        answers with the null sink as its default and prints
#                        PULSE_SERVER=unix:…; PipeWire's own socket is
#                        pipewire-0 beside the pulse/ folder of that address
#   audio-test-server.sh stop DIR
#                        ends the server started in DIR
#   audio-test-server.sh pid DIR [pulse]
#                        prints the process id of the server that mixes (the
#                        PulseAudio daemon, or PipeWire's); with `pulse`, the
#                        process behind the PulseAudio interface
# As root the servers warn and run. Their state (cookie, runtime files,
# configuration) stays inside DIR.
set -euo pipefail
usage() {
  echo "usage: $0 start DIR [pulseaudio|pipewire] | stop DIR | pid DIR [pulse]" >&2
  exit 2
}
[ "$#" -ge 2 ] && [ "$#" -le 3 ] || usage
action="$1"
dir="$2"
kind="${3:-pulseaudio}"

running() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

# Each wait below is for the thing itself (a socket, an answer, a process
# gone); this bound is a limit for a hang only, as a server that has not
# answered in two minutes will not.
hang_limit=120

# True while the wait begun at second $1 (of $SECONDS) may go on.
within_limit() { [ $((SECONDS - $1)) -lt "$hang_limit" ]; }

# Ends the process named in a pid file: asked to end, and killed if it has
# not ended within five seconds of its own shutdown; returns once it is gone.
end_process() {
  local file="$1" pid begun
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    begun=$SECONDS
    while kill -0 "$pid" 2>/dev/null && [ $((SECONDS - begun)) -lt 5 ]; do sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then kill -9 "$pid" 2>/dev/null || true; fi
    begun=$SECONDS
    while kill -0 "$pid" 2>/dev/null && within_limit "$begun"; do sleep 0.1; done
  fi
  rm -f "$file"
}

# Waits until the server at $1 answers with the null sink as its default,
# while the processes named by the pid files after it run.
answers() {
  local address="$1" begun=$SECONDS
  shift
  while within_limit "$begun"; do
    if PULSE_SERVER="$address" pactl info 2>/dev/null | grep -q '^Default Sink: tavrino_null$'; then return 0; fi
    for file in "$@"; do running "$file" || return 1; done
    sleep 0.1
  done
  return 1
}

# Waits until the socket $1 is there, while the process of pid file $2 runs.
socket_appears() {
  local begun=$SECONDS
  while within_limit "$begun"; do
    [ -S "$1" ] && return 0
    running "$2" || return 1
    sleep 0.1
  done
  return 1
}

failed() {
  echo "audio-test-server: $1 did not start; its logs:" >&2
  for log in "$dir"/*.log; do
    [ -f "$log" ] || continue
    echo "== $log" >&2
    tail -n 20 "$log" >&2 || true
  done
  "$0" stop "$dir" || true
  exit 1
}

# PulseAudio's null sink does not rewind here: a rewinding null sink has
# already handed its monitor what it rewinds, so the monitor would lose a
# stream's first frames and show audio skipped after each gap that the sink
# itself played. (Tests that reload the sink load it the same way.)
start_pulseaudio() {
  HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/home/.config" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes --use-pid-file=no \
      --realtime=yes --high-priority=yes \
      --log-target=stderr \
      -L "module-native-protocol-unix socket=$dir/native auth-anonymous=1" \
      -L "module-null-sink sink_name=tavrino_null rate=48000 format=float32le norewinds=1" \
      </dev/null >"$dir/server.log" 2>&1 &
  echo $! >"$dir/pid"
  answers "unix:$dir/native" "$dir/pid" || failed PulseAudio
  echo "PULSE_SERVER=unix:$dir/native"
}

start_pipewire() {
  local runtime="$dir/runtime" bus="unix:path=$dir/bus"
  # The null sink is PipeWire's own, as a sound card's sink would be; it
  # drives the graph at the sink's pace. (Without it WirePlumber makes a
  # fallback sink; a sink lost while streams play is replaced by that one.)
  mkdir -p "$dir/home/.config/pipewire/pipewire.conf.d"
  cat >"$dir/home/.config/pipewire/pipewire.conf.d/tavrino-null.conf" <<'CONF'
context.objects = [
  { factory = adapter
    args = {
      factory.name     = support.null-audio-sink
      node.name        = tavrino_null
      node.description = "Null Output"
      media.class      = Audio/Sink
      audio.rate       = 48000
      audio.format     = F32
      audio.position   = [ FL FR ]
      object.linger    = true
      monitor.channel-volumes = true
    }
  }
]
CONF
  # A bus of the session's own: WirePlumber and pipewire-pulse talk on it.
  cat >"$dir/dbus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>$bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  dbus-daemon --config-file="$dir/dbus.conf" --nofork --nopidfile </dev/null >"$dir/dbus.log" 2>&1 &
  echo $! >"$dir/dbus.pid"
  socket_appears "$dir/bus" "$dir/dbus.pid" || failed D-Bus
  local env=(HOME="$dir/home" XDG_RUNTIME_DIR="$runtime" XDG_CONFIG_HOME="$dir/home/.config"
    DBUS_SESSION_BUS_ADDRESS="$bus" PIPEWIRE_RUNTIME_DIR="$runtime" DISPLAY= WAYLAND_DISPLAY=)
  env "${env[@]}" pipewire </dev/null >"$dir/pipewire.log" 2>&1 &
  echo $! >"$dir/pid"
  socket_appears "$runtime/pipewire-0" "$dir/pid" || failed PipeWire
  env "${env[@]}" wireplumber </dev/null >"$dir/wireplumber.log" 2>&1 &
  echo $! >"$dir/wireplumber.pid"
  env "${env[@]}" pipewire-pulse </dev/null >"$dir/pipewire-pulse.log" 2>&1 &
  echo $! >"$dir/pulse.pid"
  local address="unix:$runtime/pulse/native"
  answers "$address" "$dir/pid" "$dir/wireplumber.pid" "$dir/pulse.pid" || failed "PipeWire's session"
  echo "PULSE_SERVER=$address"
}

case "$action" in
start)
  mkdir -p "$dir/home" "$dir/runtime"
  chmod 700 "$dir/runtime"
  dir=$(cd "$dir" && pwd)
  if running "$dir/pid"; then
    echo "audio-test-server: a server is already running in $dir" >&2
    exit 1
  fi
  case "$kind" in
  pulseaudio) start_pulseaudio ;;
  pipewire) start_pipewire ;;
  *) usage ;;
  esac
  ;;
stop)
  end_process "$dir/pulse.pid"
  end_process "$dir/wireplumber.pid"
  end_process "$dir/pid"
  end_process "$dir/dbus.pid"
  rm -f "$dir/native" "$dir/bus"
  rm -rf "$dir/runtime/pulse" "$dir/runtime/pipewire-0" "$dir/runtime/pipewire-0.lock"
  ;;
pid)
  if [ "$kind" = pulse ] && [ -f "$dir/pulse.pid" ]; then cat "$dir/pulse.pid"; else cat "$dir/pid"; fi
  ;;
*)
  usage
  ;;
esac
