#!/usr/bin/env bash
# Times the node's deliveries beside the tools users compare them to, against one loopback S3
# sink (bench/s3_sink.cpp, which throws the bytes away), on one 1 GiB file in the page cache:
# MB/s, CPU seconds per GB and peak RSS as /usr/bin/time counts them for the whole command.
#   upload_dir (8 parts of 64 MiB at once)  beside  aws s3 cp (max_concurrent_requests 8,
#                                                   multipart_chunksize 64MB)
#   a QZ Drive multipart upload (4 workers, 64 MiB parts, URLs presigned for the sink by the
#   Varnex stand-in in the same process)   beside  curl -T (one PUT)
# The drive line also shows the process's resident size just before the upload ("idle"), as
# the peak is to stay within 64 MiB of it. Rounds are interleaved; the fastest round counts.
#
#   bench/deliver.sh [--rounds N] [--dir PATH] [--build DIR]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
rounds=3
dir=${TMPDIR:-/tmp}/qz-deliver-bench
build=$root/build-bench

while [[ $# -gt 0 ]]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DQZ_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" --target qz-bench-deliver qz-s3-sink >/dev/null
deliver=$build/bench/qz-bench-deliver
sink=$build/bench/qz-s3-sink
[[ -x /usr/bin/time ]] || { echo "missing /usr/bin/time (Debian package time)" >&2; exit 1; }

bytes=$((1024 * 1024 * 1024))
mkdir -p "$dir/big"
if [[ ! -f $dir/big/clip.mov || $(stat -c %s "$dir/big/clip.mov") -ne $bytes ]]; then
  echo "writing $bytes random bytes to $dir/big/clip.mov"
  head -c "$bytes" /dev/urandom >"$dir/big/clip.mov"
fi
cat "$dir/big/clip.mov" >/dev/null

work=$(mktemp -d)
"$sink" 0 >"$work/sink.out" &
sink_pid=$!
trap 'kill $sink_pid 2>/dev/null || true; wait $sink_pid 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 50); do [[ -s $work/sink.out ]] && break; sleep 0.1; done
endpoint=http://127.0.0.1:$(awk '{print $2}' "$work/sink.out")

export AWS_ACCESS_KEY_ID=bench AWS_SECRET_ACCESS_KEY=bench AWS_DEFAULT_REGION=us-east-1
export AWS_CONFIG_FILE=$work/aws-config AWS_SHARED_CREDENTIALS_FILE=/dev/null
cat >"$AWS_CONFIG_FILE" <<CFG
[default]
region = us-east-1
s3 =
  max_concurrent_requests = 8
  multipart_chunksize = 64MB
  multipart_threshold = 64MB
CFG

names=()
declare -A best_wall best_cpu best_rss best_note
run() {  # name command...
  local name=$1
  shift
  if ! /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >"$work/out" 2>&1; then
    echo "$name failed:" >&2
    cat "$work/out" >&2
    return 1
  fi
  read -r wall user sys rss <"$work/time"
  local cpu note=""
  cpu=$(echo "$user + $sys" | bc -l)
  if grep -q idle_rss_kib "$work/out"; then
    note="idle $(awk '{for (i = 1; i < NF; i++) if ($i == "idle_rss_kib") printf "%.0f", $(i + 1) / 1024}' "$work/out") MiB"
  fi
  if [[ -z ${best_wall[$name]:-} ]]; then names+=("$name"); fi
  if [[ -z ${best_wall[$name]:-} ]] || (( $(echo "$wall < ${best_wall[$name]}" | bc -l) )); then
    best_wall[$name]=$wall best_cpu[$name]=$cpu best_rss[$name]=$rss best_note[$name]=$note
  fi
}

for round in $(seq "$rounds"); do
  run "upload_dir (8 x 64 MiB)" "$deliver" bucket "$endpoint" "$dir/big"
  if command -v aws >/dev/null; then
    run "aws s3 cp" aws s3 cp "$dir/big/clip.mov" "s3://bench/aws/$round/clip.mov" --endpoint-url "$endpoint" \
      --only-show-errors
  fi
  run "drive multipart (4 x 64 MiB)" "$deliver" drive "$endpoint" "$dir/big/clip.mov"
  run "curl -T" curl -sS -f -o /dev/null -T "$dir/big/clip.mov" "$endpoint/bench/curl/$round/clip.mov"
done

printf '\n%-30s %8s %9s %10s %10s  %s\n' "command (1 GiB file)" "wall s" "MB/s" "CPU s/GB" "RSS MiB" ""
for name in "${names[@]}"; do
  printf '%-30s %8.2f %9.0f %10.2f %10.0f  %s\n' "$name" "${best_wall[$name]}" \
    "$(echo "$bytes / 1000000 / ${best_wall[$name]}" | bc -l)" \
    "$(echo "${best_cpu[$name]} / ($bytes / 1000000000)" | bc -l)" \
    "$(echo "${best_rss[$name]} / 1024" | bc -l)" "${best_note[$name]}"
done
