#!/usr/bin/env bash
# Start-up of App to its first painted page (the sign-in page, offscreen) beside a bare
# QApplication showing a one-label window: each run 20 times in turn, the median of the whole
# process's wall time (exec to exit right after the first paint) and of the in-process time from
# main to that paint. Targets: App <= 2x the bare window and < 1 s.
#
#   bench/app_startup.sh [runs] [build folder]     (a build made with -DQZ_BUILD_BENCH=ON)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-20}
build=${2:-$root/build}
program="$build/bench/qz-bench-startup"
[[ -x "$program" ]] || { echo "build qz-bench-startup in $build first" >&2; exit 2; }
export QT_QPA_PLATFORM=offscreen
# No server to reach: the session finds no token and the update check is refused at once.
export QZ_VARNEX_URL=http://127.0.0.1:9 QZ_UPDATE_URL=http://127.0.0.1:9

echo "load before: $(uptime)"
declare -A wall inproc
for ((i = 0; i < runs; i++)); do
  for mode in bare app; do
    start=$(date +%s%N)
    line=$("$program" "--$mode" 2>/dev/null)
    end=$(date +%s%N)
    wall[$mode]+="$(((end - start) / 1000)) "
    inproc[$mode]+="$(sed -E 's/.*"first_paint_ms":([0-9.]+).*/\1/' <<<"$line") "
  done
done
echo "load after: $(uptime)"
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
bw=$(median <<<"${wall[bare]}")
aw=$(median <<<"${wall[app]}")
bi=$(median <<<"${inproc[bare]}")
ai=$(median <<<"${inproc[app]}")
awk -v bw="$bw" -v aw="$aw" -v bi="$bi" -v ai="$ai" -v n="$runs" 'BEGIN {
  printf "median of %d runs, process start to first paint and exit: bare %.1f ms, App %.1f ms (%.2fx; target <= 2x and < 1000 ms)\n",
         n, bw / 1000, aw / 1000, aw / bw
  printf "median in-process, main to first paint: bare %.1f ms, App %.1f ms (%.2fx)\n", bi, ai, ai / bi }'
