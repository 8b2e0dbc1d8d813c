#!/usr/bin/env bash
# The day pipeline's own overhead: run_day on a stand-in day of small clips beside a driver that
# calls the same stages in the same order without the progress reporter, the status posts, the
# render-count thread and the delivery review (bench/run_day.cpp). Both take the day from an
# in-memory bucket, render by copying prepared files and deliver to the bucket, QZ Drive and
# Vistello of the Varnex stand-in in the same process. Rounds are interleaved; the fastest round
# of each counts. Target: run_day within 1.05 × the driver + 2 s.
#
#   bench/run_day.sh [--rounds N] [--clips N] [--dir PATH] [--build DIR]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
rounds=3
clips=200
dir=${TMPDIR:-/tmp}/qz-run-day-bench
build=$root/build-bench

while [[ $# -gt 0 ]]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --clips) clips=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DQZ_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" --target qz-bench-run-day >/dev/null
bench=$build/bench/qz-bench-run-day
trap 'rm -rf "$dir"' EXIT

echo "machine: $(nproc) CPUs; $(uptime)"
echo "day: $clips clips, 2 outputs, delivered to the bucket, QZ Drive and Vistello"

best_pipeline="" best_driver="" posts="" hooks=""
faster() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }
for round in $(seq 1 "$rounds"); do
  for mode in pipeline driver; do
    line=$("$bench" "$mode" "$dir/$mode" "$clips")
    s=$(awk '{ print $2 }' <<<"$line")
    echo "round $round $mode: $line"
    if [[ $mode == pipeline ]]; then
      best_pipeline=$(faster "$s" "$best_pipeline")
      posts=$(awk '{ print $4 }' <<<"$line")
      hooks=$(awk '{ print $6 }' <<<"$line")
    else
      best_driver=$(faster "$s" "$best_driver")
    fi
  done
done

awk -v p="$best_pipeline" -v d="$best_driver" -v posts="$posts" -v hooks="$hooks" 'BEGIN {
  limit = d * 1.05 + 2
  printf "run_day %.3f s, driver %.3f s, overhead %+.3f s (%.1f%%); limit %.3f s: %s\n",
         p, d, p - d, (p / d - 1) * 100, limit, (p <= limit ? "within" : "OVER")
  printf "run_day made %d status posts and %d progress hook calls\n", posts, hooks
}'
echo "after: $(uptime)"
