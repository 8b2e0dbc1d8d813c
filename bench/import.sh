#!/usr/bin/env bash
# The disk import's copy of one card (copy_card: one read of every source byte serves copy and
# digest) beside cp -r --reflink=never followed by xxhsum -H1 over the copy, on a 2 GiB card of
# 20 x 100 MiB and 500 x 1 MiB with the page cache warm, into another folder of the same disk;
# then a re-import over the finished copy (reads the copy once, writes nothing) beside xxhsum -H1
# of the copy. Wall time and bytes read and written from each process's I/O counters. Rounds
# alternate; the machine's load is printed before and after, since it may be shared.
#
#   bench/import.sh [--rounds N] [--dir PATH] [--build DIR]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
rounds=2
dir=${TMPDIR:-/tmp}/qz-import-bench
build=$root/build-bench

while [[ $# -gt 0 ]]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

if [[ ! -x $build/bench/qz-bench-import-card ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" --target qz-bench-import-card >/dev/null
fi
bin=$build/bench/qz-bench-import-card
command -v xxhsum >/dev/null || { echo "xxhsum is not installed" >&2; exit 2; }

mkdir -p "$dir"
# 2.5 GB of card and as much of copy: all of it goes when the script ends.
trap 'rm -rf "$dir/out" "$dir/card"' EXIT
"$bin" make "$dir/card"
card=$dir/card/A001

echo "load before: $(uptime)"
# Each side starts with a warm source, no dirty pages and the last copy's blocks released (the
# file system may discard them), so neither pays for what the other left behind; the sides take
# turns going first.
fresh() {
  rm -rf "$dir/out"; mkdir -p "$dir/out"
  cat "$card"/*.mov "$card"/meta/* >/dev/null
  sync; sleep 2
}
for round in $(seq "$rounds"); do
  echo "round $round ($(cut -d' ' -f1-3 /proc/loadavg))"
  if ((round % 2)); then
    fresh; "$bin" run "$card" "$dir/out/A001"
    fresh; "$bin" tools "$card" "$dir/out/A001"
  else
    fresh; "$bin" tools "$card" "$dir/out/A001"
    fresh; "$bin" run "$card" "$dir/out/A001"
  fi
done
echo "load after: $(uptime)"
