#!/usr/bin/env bash
# The disk import's copy of one card (copy_card: one read of every source byte serves copy and
# digest) beside cp -r --reflink=never followed by xxhsum -H1 over the copy, on a 2 GiB card of
# 20 x 100 MiB and 500 x 1 MiB with the page cache warm, into another folder of the same disk;
# then a re-import over the finished copy (reads the copy once, writes nothing) beside xxhsum -H1
# of the copy. Wall time and bytes read and written from each process's I/O counters. Rounds
# alternate and the best round of each side counts; the machine's load is printed before and
# after, since it may be shared. With --before, another build's copy_card (the previous round's
# code) takes its turn in the same rounds.
#
#   bench/import.sh [--rounds N] [--dir PATH] [--build DIR] [--before DIR]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
rounds=3
dir=${TMPDIR:-/tmp}/qz-import-bench
build=$root/build-bench
before=

while [[ $# -gt 0 ]]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --before) before=$2; shift 2 ;;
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
declare -A best
keep() {  # name seconds: the best round counts
  if [[ -z ${best[$1]:-} ]] || awk -v t="$2" -v b="${best[$1]}" 'BEGIN { exit !(t < b) }'; then best[$1]=$2; fi
}
ours() {  # build label
  local out
  fresh
  out=$("$1/bench/qz-bench-import-card" run "$card" "$dir/out/A001")
  echo "$out" | sed "s/^/  $2 /"
  keep "$2 import" "$(awk '$2 == "import" { print $3 }' <<<"$out")"
  keep "$2 re-import" "$(awk '$2 == "re-import" { print $3 }' <<<"$out")"
}
tools() {
  local out
  fresh
  out=$("$bin" tools "$card" "$dir/out/A001")
  echo "$out" | sed 's/^/  /'
  keep "cp -r" "$(awk '/^cp -r / { print $3 }' <<<"$out")"
  keep "xxhsum -H1 (copy)" "$(awk '/^xxhsum -H1/ { print $4 }' <<<"$out")"
}
if [[ -n $before && ! -x $before/bench/qz-bench-import-card ]]; then
  echo "no $before/bench/qz-bench-import-card: build it in $before first" >&2
  exit 2
fi
for round in $(seq "$rounds"); do
  echo "round $round ($(cut -d' ' -f1-3 /proc/loadavg))"
  if ((round % 2)); then
    ours "$build" now
    [[ -n $before ]] && ours "$before" before
    tools
  else
    tools
    [[ -n $before ]] && ours "$before" before
    ours "$build" now
  fi
done
echo "load after: $(uptime)"
echo
echo "best of $rounds rounds:"
for name in "now import" "now re-import" "before import" "before re-import" "cp -r" "xxhsum -H1 (copy)"; do
  [[ -n ${best[$name]:-} ]] && printf '  %-22s %6.2f s\n' "$name" "${best[$name]}"
done
echo "targets:"
ratio() {  # name ours theirs aim
  awk -v n="$1" -v o="$2" -v t="$3" -v w="$4" 'BEGIN {
    r = o / t
    printf "  %-44s takes %.2fx as long (target <= %.2fx) %s\n", n, r, w, (r <= w ? "met" : "MISSED")
  }'
}
ratio "import (copy + digest) vs cp -r" "${best[now import]}" "${best[cp -r]}" 1.15
ratio "re-import (read and verify) vs xxhsum -H1" "${best[now re-import]}" "${best[xxhsum -H1 (copy)]}" 1.1
if [[ -n $before ]]; then
  ratio "before: import vs cp -r" "${best[before import]}" "${best[cp -r]}" 1.15
  ratio "before: re-import vs xxhsum -H1" "${best[before re-import]}" "${best[xxhsum -H1 (copy)]}" 1.1
fi
