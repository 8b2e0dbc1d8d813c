#!/usr/bin/env bash
# Times a forced purge of a day of many small objects on moto_server, side by side for two
# builds of qz-dailies-node (say, the one before a change and the one after): the wall time of
# `qz-dailies-node purge --force --yes` from start to exit, the bucket filled anew before each
# run (by boto3 on 16 threads, not timed). Rounds alternate between the programs and every
# round's time is printed; the fastest and the median of each count. The machine's load is
# printed before and after, since moto_server and the purge share it with whatever else runs.
#
#   bench/purge.sh --before /path/to/old/qz-dailies-node --after build/qz-dailies-node \
#       [--objects 2500] [--rounds 3]
#
# With --archive MiB it times instead the purge's read of an archive on exFAT, where a stat
# vouches for nothing and every archived file is read and its digest compared before its key
# goes: a day of MiB in 64 MiB clips on a real exFAT volume (an image file on a loop device,
# mounted through FUSE: root and scripts/setup's exfat-fuse and exfatprogs), then rounds that
# alternate a forced purge on an in-memory bucket (bench/purge_read.cpp) with xxhsum -H1 over the
# same files, both reading through the same page cache. The ratio of the medians is printed.
#
#   bench/purge.sh --archive 2048 [--rounds 3] [--bench build-bench/bench/qz-bench-purge-read]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
objects=2500
rounds=3
before=
after=$root/build/qz-dailies-node

archive=
reader=$root/build-bench/bench/qz-bench-purge-read

while [[ $# -gt 0 ]]; do
  case $1 in
    --archive) archive=$2; shift 2 ;;
    --bench) reader=$2; shift 2 ;;
    --before) before=$2; shift 2 ;;
    --after) after=$2; shift 2 ;;
    --objects) objects=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
if [[ -n $archive ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "--archive mounts an exFAT volume: run it as root" >&2; exit 2; }
  [[ -x $reader ]] || { echo "no $reader: build with -DQZ_BUILD_BENCH=ON (or give --bench)" >&2; exit 2; }
  dir=$(mktemp -d)
  device=
  cleanup() {
    mountpoint -q "$dir/mnt" && { fusermount -u "$dir/mnt" || umount -l "$dir/mnt"; }
    [[ -n $device ]] && losetup -d "$device"
    rm -rf "$dir"
  }
  trap cleanup EXIT
  mkdir "$dir/mnt"
  truncate -s $(((archive + 256) * 1024 * 1024)) "$dir/volume.img"
  mkfs.exfat "$dir/volume.img" >/dev/null
  device=$(losetup --find --show "$dir/volume.img")
  mount.exfat-fuse "$device" "$dir/mnt"
  "$reader" make "$dir/mnt/archive" "$archive"
  files=("$dir/mnt/archive/QZ/DAY 01/OCF/A001/"*.mov)
  echo "load before: $(uptime)"
  purge_times=() xxhsum_times=()
  for round in $(seq "$rounds"); do
    start=$(date +%s.%N)
    xxhsum -H1 "${files[@]}" >/dev/null 2>&1
    end=$(date +%s.%N)
    xxhsum_times+=("$(python3 -c "print(f'{$end - $start:.2f}')")")
    purge_times+=("$("$reader" run "$dir/mnt/archive")")
    echo "round $round  xxhsum -H1: ${xxhsum_times[-1]} s  purge: ${purge_times[-1]} s"
  done
  echo "load after: $(uptime)"
  python3 - "$archive" "${#files[@]}" "${xxhsum_times[*]}" "${purge_times[*]}" <<'EOF'
import sys, statistics
mib, n = sys.argv[1], sys.argv[2]
x = [float(v) for v in sys.argv[3].split()]
p = [float(v) for v in sys.argv[4].split()]
print(f"{mib} MiB in {n} files on exFAT (FUSE): xxhsum -H1 median {statistics.median(x):.2f} s, "
      f"purge median {statistics.median(p):.2f} s, ratio {statistics.median(p) / statistics.median(x):.2f}")
EOF
  exit 0
fi

programs=()
[[ -n $before ]] && programs+=("$before")
programs+=("$after")

dir=$(mktemp -d)
moto_pid=
cleanup() {
  [[ -n $moto_pid ]] && kill "$moto_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
read -r port moto_pid < <("$root/standins/s3/start-moto" "$dir/moto.log")
endpoint=http://127.0.0.1:$port
export AWS_ACCESS_KEY_ID=testing AWS_SECRET_ACCESS_KEY=testing AWS_DEFAULT_REGION=us-east-1
unset AWS_SESSION_TOKEN AWS_PROFILE QZ_TOKEN

fill() {  # fill DAY: the day's objects, as a forced purge finds them
  python3 - "$endpoint" "$1" "$objects" <<'EOF'
import sys, boto3
from concurrent.futures import ThreadPoolExecutor
endpoint, day, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
s3 = boto3.client("s3", endpoint_url=endpoint)
try:
    s3.create_bucket(Bucket="qz-ingest")
except s3.exceptions.BucketAlreadyOwnedByYou:
    pass
prefix = f"projects/p1/ocf/{day}/"
def put(i):
    key = f"{prefix}A{i % 7:03}/C{i:04}.mov" if i < n - 2 else f"{prefix}_reports/A00{i}.json"
    s3.put_object(Bucket="qz-ingest", Key=key, Body=b"x")
with ThreadPoolExecutor(16) as pool:
    list(pool.map(put, range(n)))
EOF
}

echo "load before: $(uptime)"
declare -A times
run=0
for round in $(seq "$rounds"); do
  for i in "${!programs[@]}"; do
    run=$((run + 1))
    day=DAY$(printf %03d "$run")
    fill "$day"
    start=$(date +%s.%N)
    (cd "$dir" && QZ_S3_ENDPOINT=$endpoint "${programs[$i]}" purge --project p1 --day "$day" --yes --force \
      --out "purge_$day.json" >"$dir/purge_$day.out" 2>&1) || {
      echo "purge failed:" >&2
      cat "$dir/purge_$day.out" >&2
      exit 1
    }
    end=$(date +%s.%N)
    t=$(python3 -c "print(f'{$end - $start:.2f}')")
    times[$i]="${times[$i]:-} $t"
    count=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['count'])" "$dir/purge_$day.json")
    echo "round $round  ${programs[$i]}: $t s ($count objects deleted)"
  done
done
echo "load after: $(uptime)"
for i in "${!programs[@]}"; do
  python3 - "${programs[$i]}" ${times[$i]} <<'EOF'
import sys, statistics
name, values = sys.argv[1], [float(v) for v in sys.argv[2:]]
print(f"{name}: fastest {min(values):.2f} s, median {statistics.median(values):.2f} s over {len(values)} run(s)")
EOF
done
