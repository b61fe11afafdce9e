#!/usr/bin/env bash
# Configures (once) and builds everything with Ninja into build/. Arguments
# go to `cmake --build`: name targets after --target (--target a b ...).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${TAVRINO_BUILD_DIR:-$root/build}"
source "$root/scripts/ccache-env.sh"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
jobs="${TAVRINO_JOBS:-$(nproc)}"
cmake --build "$build" -j "$jobs" "$@"
