#!/usr/bin/env bash
# The slate check page over 400 packets (200 verify, 150 pair, 50 scene) of generated 480x270
# JPEG tiles, two runs side by side: the page (tiles decoded off the GUI thread at their drawn
# size into a byte-bounded cache) and a naive page decoding every tile whole on the GUI thread
# at each paint. Prints each run's time to first paint, time until every tile on screen is
# drawn, worst and p99 frame while scrolling the list down and back, and resident-set growth,
# then the ratios. The tiles are made in a temporary folder and removed at the end.
# Targets: first paint < 300 ms; worst frame < 33 ms and at least 3x better than the naive
# page; RSS growth < 150 MiB.
#
#   bench/app_slates.sh [build folder]     (a build made with -DQZ_BUILD_BENCH=ON)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
program="$build/qz_uploader_app/app_slates"
core="$build/qz-fake-core"
[[ -x "$program" && -x "$core" ]] || { echo "build app_slates and qz-fake-core in $build first" >&2; exit 2; }
tiles=$(mktemp -d)
trap 'rm -rf "$tiles"' EXIT

# The first run makes the tiles; both measured runs then read the same files.
"$program" --mode page --core "$core" --tiles "$tiles" >/dev/null 2>&1
echo "load before: $(uptime)"
declare -A worst
for mode in page naive; do
  line=$("$program" --mode "$mode" --core "$core" --tiles "$tiles" 2>/dev/null)
  echo "$line"
  worst[$mode]=$(sed -E 's/.*"worst_frame_ms":([0-9.]+).*/\1/' <<<"$line")
done
echo "load after: $(uptime)"
awk -v p="${worst[page]}" -v n="${worst[naive]}" 'BEGIN {
  printf "worst frame: page %.1f ms (target < 33 ms), naive %.1f ms; naive / page: %.1fx (target >= 3x)\n",
         p, n, (p > 0 ? n / p : 0) }'
