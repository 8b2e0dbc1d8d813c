#!/usr/bin/env bash
# The dashboard under a core's heaviest stream (16 watched days of 50 cards, 2,000 file and 2
# progress events a second), three runs side by side: the upload controller with no page, the
# dashboard, and a naive page rebuilding every day panel on each notification. Prints each run's
# GUI-thread busy share, refreshes per second and 10 ms probe lateness, then the ratios.
# Targets: dashboard <= 60 refreshes/s; busy share <= 2x the controller's and < 30 %; probe p99
# < 50 ms; at least 5x less GUI time than the naive page.
#
#   bench/app_dashboard.sh [seconds] [build folder]     (a build made with -DQZ_BUILD_BENCH=ON)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${2:-$root/build}
program="$build/qz_uploader_app/app_dashboard"
core="$build/qz-fake-core"
[[ -x "$program" && -x "$core" ]] || { echo "build app_dashboard and qz-fake-core in $build first" >&2; exit 2; }

echo "load before: $(uptime)"
declare -A share per
for mode in controller dashboard naive; do
  line=$("$program" --mode "$mode" --seconds "$seconds" --core "$core" 2>/dev/null)
  echo "$line"
  share[$mode]=$(sed -E 's/.*"busy_share":([0-9.]+).*/\1/' <<<"$line")
  per[$mode]=$(sed -E 's/.*"cpu_ms_per_1k_events":([0-9.]+).*/\1/' <<<"$line")
done
echo "load after: $(uptime)"
# The naive page falls behind the stream, so it is compared by GUI time per event applied.
awk -v c="${share[controller]}" -v d="${share[dashboard]}" -v pd="${per[dashboard]}" -v pn="${per[naive]}" 'BEGIN {
  printf "dashboard / controller busy share: %.2fx (target <= 2x); dashboard %.1f %% (target < 30 %%); naive / dashboard GUI time per event: %.1fx (target >= 5x)\n",
         (c > 0 ? d / c : 0), d * 100, (pd > 0 ? pn / pd : 0) }'
