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
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
objects=2500
rounds=3
before=
after=$root/build/qz-dailies-node

while [[ $# -gt 0 ]]; do
  case $1 in
    --before) before=$2; shift 2 ;;
    --after) after=$2; shift 2 ;;
    --objects) objects=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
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
