#!/usr/bin/env bash
# Configures (once) and builds everything with Ninja into build/. Arguments
# go to `cmake --build`: name targets after --target (--target a b ...).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${TAVRINO_BUILD_DIR:-$root/build}"
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/tavrino-ccache}"
# Paths below the checkout hash as relative ones, so other clones and
# work trees share the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
# Debug information keeps the compile folder; not hashing it lets another
# clone of the same sources reuse the objects.
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
mkdir -p "$CCACHE_DIR" 2>/dev/null || export CCACHE_DIR="$HOME/.cache/tavrino-ccache"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
jobs="${TAVRINO_JOBS:-$(nproc)}"
cmake --build "$build" -j "$jobs" "$@"
