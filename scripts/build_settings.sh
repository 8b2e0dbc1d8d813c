# Sourced by scripts/test and scripts/demo: the build settings both use, so the demo builds as
# the tests do. Needs $root (the source tree).
#   QZ_JOBS   the build's (and the test run's) parallelism: a whole number from 1; default one
#             per core
# Sets $jobs, exports the compiler cache's settings and defines configure.

jobs=${QZ_JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "$(basename "$0"): QZ_JOBS must be a whole number from 1, not '$jobs'" >&2
  exit 2
fi
# Objects built from another checkout of the same sources come from the compiler cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

# configure <build folder> [cmake options...]: the build folder as both scripts make it.
configure() {
  local folder=$1
  shift
  cmake -S "$root" -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}
