#!/usr/bin/env bash
# Installs what is missing, builds, and runs Tavrino with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh" >&2
"$root/scripts/build.sh" --target tavrino >&2
exec "${TAVRINO_BUILD_DIR:-$root/build}/tavrino/tavrino" "$@"
