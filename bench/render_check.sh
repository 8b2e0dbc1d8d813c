#!/usr/bin/env bash
# The measure of a render (read to its end by ffprobe, its picture and sound decoded by ffmpeg)
# beside the ffmpeg render of the same clip, as the dailies are made: a 1080p camera clip
# rendered to an editorial DNxHR LB MXF at 1920x1080 and a review H.264 MP4 at 480x270, both
# with sound. Prints each time and the check's share of the render's.
# Usage: bench/render_check.sh [BUILD_DIR]; FRAMES (default 240), RUNS (default 3), WORK.
set -euo pipefail

BUILD=$(cd "${1:-$(dirname "$0")/../build-bench}" && pwd)
FRAMES=${FRAMES:-240}
RUNS=${RUNS:-3}
FFMPEG=$(command -v ffmpeg)
CHECK="$BUILD/bench/qz-bench-render-check"
[ -x "$CHECK" ] || CHECK="$BUILD/qz-bench-render-check"
W=${WORK:-$(mktemp -d /tmp/qz-render-check-bench.XXXXXX)}
trap 'rm -rf "$W"' EXIT

now() { date +%s%N; }
secs() { awk -v n="$1" 'BEGIN { printf "%.3f", n / 1e9 }'; }

echo "machine: $(nproc) CPUs; $(uptime)"
echo "clip: $FRAMES frames at 24 fps, 1920x1080 ProRes 422 HQ with a tone"
seconds=$(awk -v f="$FRAMES" 'BEGIN { printf "%.6f", f / 24 }')
"$FFMPEG" -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=24:d=$seconds" -f lavfi \
  -i "sine=r=48000:d=$seconds" -c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le -c:a pcm_s24le "$W/camera.mov"

render() {
  case "$1" in
    mxf) "$FFMPEG" -nostdin -v error -y -i "file:$W/camera.mov" -map 0:v:0 -map 0:a:0 -vf scale=1920:1080 \
           -c:v dnxhd -profile:v dnxhr_lb -pix_fmt yuv422p -c:a pcm_s24le -f mxf "file:$W/daily.mxf" ;;
    mp4) "$FFMPEG" -nostdin -v error -y -i "file:$W/camera.mov" -map 0:v:0 -map 0:a:0 -vf scale=480:270 \
           -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p -c:a aac -f mp4 "file:$W/daily.mp4" ;;
  esac
}

for kind in mxf mp4; do
  render_ns=0
  check_ns=0
  for _ in $(seq 1 "$RUNS"); do
    s=$(now); render "$kind"; render_ns=$((render_ns + $(now) - s))
    s=$(now); "$CHECK" "$FRAMES" 24 "$W/daily.$kind" >"$W/check.txt"; check_ns=$((check_ns + $(now) - s))
  done
  echo "$kind ($(stat -c %s "$W/daily.$kind") bytes): render $(secs $((render_ns / RUNS))) s," \
    "check $(secs $((check_ns / RUNS))) s, check/render $(awk -v c="$check_ns" -v r="$render_ns" 'BEGIN { printf "%.2f", c / r }')"
  sed 's/^/  /' "$W/check.txt"
done
