#!/usr/bin/env bash
# Times the uploader beside aws s3 cp and rclone copy, side by side against one loopback S3
# sink (bench/s3_sink.cpp, which throws the bytes away), on a 1 GiB file and on a card of
# 2,000 files of 1 MiB, all in the page cache: MB/s, CPU seconds per GB and peak RSS, as
# /usr/bin/time -v counts them for the whole command. The uploader runs with 8 workers of
# 64 MiB parts, aws-cli with max_concurrent_requests 8 and multipart_chunksize 64MB, rclone
# with --s3-upload-concurrency 8 --s3-chunk-size 64M (and --transfers 8: it sends several
# files at once, the uploader one at a time; and --ignore-checksum --s3-disable-checksum,
# since the sink's ETags are no MD5 of the bytes it threw away). The uploader's card is verified first, untimed,
# as the watch does before it uploads; the verification is timed on its own line. Rounds are
# interleaved and the fastest round of each command counts. A tool that is not installed is
# left out. Then a card of 10,000 files of 1 KiB (an image sequence) goes up once, and the
# sink's log counts the listings it took. With --before, another build's uploader (the previous
# round's code) takes its turn in the same rounds and uploads the 10,000 files too.
#
#   bench/upload.sh [--rounds N] [--dir PATH] [--build DIR] [--before DIR]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
rounds=3
dir=${TMPDIR:-/tmp}/qz-upload-bench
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

if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DQZ_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" --target qz-bench-upload qz-s3-sink >/dev/null
uploader=$build/bench/qz-bench-upload
sink=$build/bench/qz-s3-sink
[[ -x /usr/bin/time ]] || { echo "missing /usr/bin/time (Debian package time)" >&2; exit 1; }

big_bytes=$((1024 * 1024 * 1024))
small_count=2000
small_bytes=$((small_count * 1024 * 1024))
mkdir -p "$dir/big" "$dir/card"
if [[ ! -f $dir/big/clip.mxf || $(stat -c %s "$dir/big/clip.mxf") -ne $big_bytes ]]; then
  echo "writing $big_bytes random bytes to $dir/big/clip.mxf"
  head -c "$big_bytes" /dev/urandom >"$dir/big/clip.mxf"
fi
if [[ $(find "$dir/card" -name '*.mxf' | wc -l) -ne $small_count ]]; then
  echo "writing $small_count files of 1 MiB to $dir/card"
  rm -rf "$dir/card" && mkdir -p "$dir/card"
  head -c "$small_bytes" /dev/urandom | split -b 1048576 -d -a 4 --additional-suffix=.mxf - "$dir/card/C"
fi
"$uploader" mhl "$dir/big"
"$uploader" mhl "$dir/card"
cat "$dir"/big/* "$dir"/card/* >/dev/null

work=$(mktemp -d)
"$sink" 0 >"$work/sink.out" &
sink_pid=$!
trap 'kill $sink_pid 2>/dev/null || true; wait $sink_pid 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 50); do [[ -s $work/sink.out ]] && break; sleep 0.1; done
endpoint=http://127.0.0.1:$(awk '{print $2}' "$work/sink.out")

export QZ_S3_ENDPOINT=$endpoint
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
rclone_flags=(--s3-provider Other --s3-endpoint "$endpoint" --s3-access-key-id bench --s3-secret-access-key bench
  --s3-region us-east-1 --s3-upload-concurrency 8 --s3-chunk-size 64M --s3-no-check-bucket --transfers 8
  --checkers 8 --config /dev/null -q --ignore-checksum --s3-disable-checksum)

names=()
declare -A best_wall best_cpu best_rss bytes_of
run() {  # name bytes command...
  local name=$1 bytes=$2
  shift 2
  if ! /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >"$work/out" 2>&1; then
    echo "$name failed:" >&2
    cat "$work/out" >&2
    return 1
  fi
  read -r wall user sys rss <"$work/time"
  local cpu
  cpu=$(echo "$user + $sys" | bc -l)
  if [[ -z ${best_wall[$name]:-} ]]; then names+=("$name"); fi
  if [[ -z ${best_wall[$name]:-} ]] || (( $(echo "$wall < ${best_wall[$name]}" | bc -l) )); then
    best_wall[$name]=$wall best_cpu[$name]=$cpu best_rss[$name]=$rss
  fi
  bytes_of[$name]=$bytes
}

echo "load before: $(uptime)"
for round in $(seq "$rounds"); do
  for case in big card; do
    if [[ $case == big ]]; then bytes=$big_bytes; label="1 GiB file"; else bytes=$small_bytes; label="2000 x 1 MiB"; fi
    rm -rf "$work/state"
    run "uploader verify  | $label" "$bytes" "$uploader" verify "$work/state" "$dir/$case"
    run "uploader upload  | $label" "$bytes" "$uploader" upload "$work/state" "$dir/$case" 64 8
    if [[ -n $before ]]; then
      rm -rf "$work/state-before"
      "$before/bench/qz-bench-upload" verify "$work/state-before" "$dir/$case" >/dev/null
      run "before: upload   | $label" "$bytes" "$before/bench/qz-bench-upload" upload "$work/state-before" "$dir/$case" 64 8
    fi
    if command -v aws >/dev/null; then
      if [[ $case == big ]]; then
        run "aws s3 cp        | $label" "$bytes" aws s3 cp "$dir/big/clip.mxf" "s3://bench/aws/$round/clip.mxf" \
          --endpoint-url "$endpoint" --only-show-errors
      else
        run "aws s3 cp        | $label" "$bytes" aws s3 cp --recursive "$dir/card" "s3://bench/aws/$round/card/" \
          --endpoint-url "$endpoint" --only-show-errors
      fi
    fi
    if command -v rclone >/dev/null; then
      src=$dir/card
      [[ $case == big ]] && src=$dir/big/clip.mxf
      # rclone refuses a CA bundle setting on an http endpoint.
      run "rclone copy      | $label" "$bytes" env -u AWS_CA_BUNDLE rclone copy "$src" ":s3:bench/rclone/$round/$case/" "${rclone_flags[@]}"
    fi
  done
done

printf '\n%-34s %8s %9s %10s %10s\n' "command | data" "wall s" "MB/s" "CPU s/GB" "RSS MiB"
for name in "${names[@]}"; do
  b=${bytes_of[$name]}
  printf '%-34s %8.2f %9.0f %10.2f %10.0f\n' "$name" "${best_wall[$name]}" \
    "$(echo "$b / 1000000 / ${best_wall[$name]}" | bc -l)" \
    "$(echo "${best_cpu[$name]} / ($b / 1000000000)" | bc -l)" \
    "$(echo "${best_rss[$name]} / 1024" | bc -l)"
done

# Listings per card: a card of 10,000 files, verified, then uploaded once by each build.
frames=10000
if [[ $(find "$dir/frames" -name '*.dpx' 2>/dev/null | wc -l) -ne $frames ]]; then
  rm -rf "$dir/frames" && mkdir -p "$dir/frames"
  head -c $((frames * 1024)) /dev/urandom | split -b 1024 -d -a 5 --additional-suffix=.dpx - "$dir/frames/F"
fi
"$uploader" mhl "$dir/frames"
listings() {  # label uploader
  rm -rf "$work/state-frames"
  "$2" verify "$work/state-frames" "$dir/frames" >/dev/null
  local from to start end
  from=$(grep -c '^list ' "$work/sink.out" || true)
  start=$EPOCHREALTIME
  "$2" upload "$work/state-frames" "$dir/frames" 64 8 >/dev/null
  end=$EPOCHREALTIME
  to=$(grep -c '^list ' "$work/sink.out" || true)
  awk -v l="$1" -v n="$((to - from))" -v a="$start" -v b="$end" -v f="$frames" \
    'BEGIN { printf "%-34s %6d listings for %d files (%.2f per file), %.2f s\n", l, n, f, n / f, b - a }'
}
echo
listings "uploader upload  | $frames x 1 KiB" "$uploader"
[[ -n $before ]] && listings "before: upload   | $frames x 1 KiB" "$before/bench/qz-bench-upload"
echo "load after: $(uptime)"
