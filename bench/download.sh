#!/usr/bin/env bash
# Times the node's bucket download beside aws s3 cp, and its CDN transport beside curl, side by
# side against one loopback source (bench/s3_day_source.cpp, which makes the bytes on the fly)
# and onto the same disk: MB/s, CPU seconds per GB and peak RSS, as /usr/bin/time -v counts them
# for the whole command.
#
#   download_day (8 parts of 64 MiB at once) against aws s3 cp --recursive
#   (max_concurrent_requests 8, multipart_chunksize 64MB) on one 1 GiB object, and on a card of
#   200 objects of 1 MiB;
#   CdnTransport (8 chunks of 64 MiB at once, each synced before its resume state) against one
#   curl -o of the same 1 GiB, and eight curl -r ranges at once (the ceiling).
#
# Rounds are interleaved and the fastest round of each command counts; destinations are removed
# between runs. A tool that is not installed is left out. The targets: the large
# object at least twice aws-cli, the small files at least aws-cli, RSS under 128 MiB;
# CdnTransport at least 1.5 times one curl, RSS under 8 x 64 MiB + 64 MiB.
#
#   bench/download.sh [--rounds N] [--dir PATH] [--build DIR]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
rounds=3
dir=${TMPDIR:-/tmp}/qz-download-bench
build=$root/build-bench

while [[ $# -gt 0 ]]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

if [[ ! -x $build/bench/qz-bench-download || ! -x $build/bench/qz-s3-day-source ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" --target qz-bench-download qz-s3-day-source >/dev/null
fi
node=$build/bench/qz-bench-download
source_bin=$build/bench/qz-s3-day-source

mkdir -p "$dir"
day=projects/p1/ocf/DAY01/
big_key=${day}A001/A001C001.mov
big_size=1073741824

source_pid=
cleanup() {
  [[ -n $source_pid ]] && kill "$source_pid" 2>/dev/null || true
  rm -rf "$dir/out"
}
trap cleanup EXIT

# One source per layout: the large object, or the card of small files.
start_source() {
  [[ -n $source_pid ]] && kill "$source_pid" 2>/dev/null && wait "$source_pid" 2>/dev/null || true
  "$source_bin" --day "$day" "$@" >"$dir/source.out" 2>"$dir/source.err" &
  source_pid=$!
  for _ in $(seq 100); do
    [[ -s $dir/source.out ]] && break
    sleep 0.05
  done
  port=$(awk '/^port/ {print $2}' "$dir/source.out")
  endpoint=http://127.0.0.1:$port
}

cat >"$dir/aws.config" <<EOF
[default]
region = us-east-1
s3 =
  max_concurrent_requests = 8
  multipart_chunksize = 64MB
  multipart_threshold = 64MB
EOF
aws_env=(AWS_CONFIG_FILE="$dir/aws.config" AWS_ACCESS_KEY_ID=bench AWS_SECRET_ACCESS_KEY=bench
         AWS_SHARED_CREDENTIALS_FILE=/dev/null)

declare -A best_s best_cpu best_rss
# run NAME BYTES COMMAND...: one timed run into $dir/out, the best wall time kept.
run() {
  local name=$1 bytes=$2
  shift 2
  rm -rf "$dir/out"
  mkdir -p "$dir/out"
  sync
  if ! /usr/bin/time -v -o "$dir/time.txt" "$@" >"$dir/run.log" 2>&1; then
    echo "$name failed:" >&2
    cat "$dir/run.log" >&2
    return 0
  fi
  local wall user sys rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s}' "$dir/time.txt")
  user=$(awk -F': ' '/User time/ {print $2}' "$dir/time.txt")
  sys=$(awk -F': ' '/System time/ {print $2}' "$dir/time.txt")
  rss=$(awk -F': ' '/Maximum resident/ {print $2}' "$dir/time.txt")
  local cpu_per_gb
  cpu_per_gb=$(awk -v u="$user" -v s="$sys" -v b="$bytes" 'BEGIN {printf "%.2f", (u + s) / (b / 1e9)}')
  if [[ -z ${best_s[$name]:-} ]] || awk -v a="$wall" -v b="${best_s[$name]}" 'BEGIN {exit !(a < b)}'; then
    best_s[$name]=$wall
    best_cpu[$name]=$cpu_per_gb
    best_rss[$name]=$rss
  fi
}

report() {
  local name=$1 bytes=$2
  [[ -z ${best_s[$name]:-} ]] && return 0
  awk -v n="$name" -v s="${best_s[$name]}" -v b="$bytes" -v c="${best_cpu[$name]}" -v r="${best_rss[$name]}" \
    'BEGIN {printf "%-34s %9.1f MB/s %8.2f CPU s/GB %9.1f MiB peak RSS\n", n, b / 1e6 / s, c, r / 1024}'
}

have_aws=0
command -v aws >/dev/null 2>&1 && have_aws=1
have_curl=0
command -v curl >/dev/null 2>&1 && have_curl=1

echo "== one object of 1 GiB from S3"
start_source --object A001/A001C001.mov=$big_size
for _ in $(seq "$rounds"); do
  run "download_day, 1 GiB" $big_size "$node" s3 "$endpoint" bench p1 DAY01 "$dir/out"
  if ((have_aws)); then
    run "aws s3 cp, 1 GiB" $big_size env "${aws_env[@]}" aws s3 cp --recursive --quiet "s3://bench/$day" "$dir/out" \
      --endpoint-url "$endpoint"
  fi
done
report "download_day, 1 GiB" $big_size
report "aws s3 cp, 1 GiB" $big_size

echo "== 200 objects of 1 MiB from S3"
small_total=$((200 * 1048576))
start_source --objects 'B002/B002C{:04d}.mov=200x1048576'
for _ in $(seq "$rounds"); do
  run "download_day, 200 x 1 MiB" $small_total "$node" s3 "$endpoint" bench p1 DAY01 "$dir/out"
  if ((have_aws)); then
    run "aws s3 cp, 200 x 1 MiB" $small_total env "${aws_env[@]}" aws s3 cp --recursive --quiet "s3://bench/$day" \
      "$dir/out" --endpoint-url "$endpoint"
  fi
done
report "download_day, 200 x 1 MiB" $small_total
report "aws s3 cp, 200 x 1 MiB" $small_total

echo "== one object of 1 GiB through the CDN"
start_source --object A001/A001C001.mov=$big_size
url=$endpoint/cdn/$big_key
part=$((big_size / 8))
cat >"$dir/ranges.sh" <<EOF
#!/usr/bin/env bash
# eight ranges at once, each into its own file
for i in 0 1 2 3 4 5 6 7; do
  curl -s -r \$((i * $part))-\$(((i + 1) * $part - 1)) -o "$dir/out/part.\$i" "$url" &
done
wait
EOF
chmod +x "$dir/ranges.sh"
for _ in $(seq "$rounds"); do
  run "CdnTransport, 1 GiB" $big_size "$node" cdn "$endpoint" p1 DAY01 "$big_key" $big_size "$dir/out/A001C001.mov"
  if ((have_curl)); then
    run "curl -o, 1 GiB" $big_size curl -s -o "$dir/out/A001C001.mov" "$url"
    run "8 x curl -r (ceiling), 1 GiB" $big_size "$dir/ranges.sh"
  fi
done
report "CdnTransport, 1 GiB" $big_size
report "curl -o, 1 GiB" $big_size
report "8 x curl -r (ceiling), 1 GiB" $big_size
