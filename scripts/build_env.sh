# Sourced by the scripts that build: installs what is missing, then points the compiler cache at
# the machine-wide cache folder.
bash scripts/bootstrap.sh
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/tessra-ccache}
mkdir -p "$CCACHE_DIR"
# Paths relative to the checkout, so that a clone in another folder reuses the compiler cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
