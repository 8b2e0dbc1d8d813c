#!/usr/bin/env bash
# App's event path under a core's heaviest stream (2,000 file and 2 progress events a second for
# cards of two days in turn), three readers side by side: a bare QProcess reader, the core
# client, and the client with the upload controller. Prints each reader's GUI-thread busy share
# (CPU time over wall time), its memory growth and peak, and the controller's share against the
# bare reader's. Targets: controller <= 1.5x bare and < 10 % of a core; growth < 5 MiB; every
# event seen, in order.
#
#   bench/app_events.sh [seconds] [build folder]     (a build made with -DQZ_BUILD_BENCH=ON)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${2:-$root/build}
program="$build/qz_uploader_app/app_events"
core="$build/qz-fake-core"
[[ -x "$program" && -x "$core" ]] || { echo "build app_events and qz-fake-core in $build first" >&2; exit 2; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
declare -A share
for mode in bare client controller; do
  line=$("$program" --mode "$mode" --seconds "$seconds" --core "$core")
  echo "$line"
  share[$mode]=$(sed -E 's/.*"busy_share":([0-9.]+).*/\1/' <<<"$line")
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v b="${share[bare]}" -v c="${share[controller]}" 'BEGIN {
  printf "controller / bare busy share: %.2fx (target <= 1.5x); controller share %.1f %% of a core (target < 10 %%)\n",
         (b > 0 ? c / b : 0), c * 100 }'
