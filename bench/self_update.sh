#!/usr/bin/env bash
# The self-update on a 1 GiB archive served on loopback: the download with its SHA-256 taken as
# the bytes arrive, beside `curl -o` then `sha256sum` (target: under 1x their time), and the GUI
# thread's worst lateness through download, digest and unpacking (target: under 50 ms).
#
#   bench/self_update.sh [MiB] [build folder]     (a build made with -DQZ_BUILD_BENCH=ON)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mib=${1:-1024}
build=${2:-$root/build}
program="$build/qz_uploader_app/self_update"
[[ -x "$program" ]] || { echo "build self_update in $build first" >&2; exit 2; }

echo "load before: $(uptime)"
"$program" --mib "$mib" --folder "${TMPDIR:-/tmp}"
echo "load after: $(uptime)"
