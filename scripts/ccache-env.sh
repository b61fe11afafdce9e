# Sourced by the build scripts after they set `root`: the shared compiler
# cache. Paths below the checkout hash as relative ones, so other clones and
# work trees share the cache.
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/tavrino-ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
# Debug information keeps the compile folder; not hashing it lets another
# clone of the same sources reuse the objects.
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
mkdir -p "$CCACHE_DIR" 2>/dev/null || export CCACHE_DIR="$HOME/.cache/tavrino-ccache"
