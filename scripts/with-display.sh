#!/usr/bin/env bash
# Runs a command on a virtual X display of its own when there is no display:
# Xvfb picks a free display itself and writes its number once it accepts
# clients (-displayfd), keeps running while no client is connected
# (-noreset), and takes only clients with this run's cookie (one entry for
# any display). With a display already set, or no Xvfb, the command runs as
# it is. The command's exit status is this script's.
#   with-display.sh COMMAND [ARGUMENTS...]
set -uo pipefail
if [ "$#" -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGUMENTS...]" >&2
  exit 2
fi
if [ -n "${DISPLAY:-}" ] || ! command -v Xvfb >/dev/null 2>&1; then
  exec "$@"
fi
display_dir=$(mktemp -d)
display_pid=
stop_display() {
  if [ -n "$display_pid" ]; then
    kill "$display_pid" 2>/dev/null || true
    wait "$display_pid" 2>/dev/null || true
  fi
  rm -rf "$display_dir"
}
trap stop_display EXIT
trap 'exit 130' INT TERM
{ printf '\377\377\000\000\000\000\000\022MIT-MAGIC-COOKIE-1\000\020'; head -c 16 /dev/urandom; } >"$display_dir/auth"
mkfifo "$display_dir/ready"
Xvfb -displayfd 3 -auth "$display_dir/auth" -nolisten tcp -noreset -screen 0 1920x1200x24 \
  3>"$display_dir/ready" >"$display_dir/log" 2>&1 &
display_pid=$!
# Two minutes is a bound for a hang: the server starts in about a second. A
# server that ends before it is ready closes the pipe, and the read ends.
if ! read -r -t 120 display_number <"$display_dir/ready" || [ -z "$display_number" ]; then
  echo "The test display did not start:" >&2
  cat "$display_dir/log" >&2
  exit 1
fi
DISPLAY=":$display_number" XAUTHORITY="$display_dir/auth" "$@"
