#!/usr/bin/env bash
# The render job on a generated day through the Resolve stand-in:
#  - a fresh day at a 10 ms render poll (qz-bench-resolve-job, the engine in one process) and at
#    the program's 1 s poll (qz-resolve-job through the stand-in's scripting module);
#  - resumes of the rendered day: ffprobe starts of the job counted by a wrapper first on PATH,
#    render jobs counted in the stand-in's call log, the time beside the same ffprobe calls in a
#    shell loop;
#  - the stand-in's render throughput beside a plain ffmpeg loop of the very same command lines.
# The engine runs ffmpeg and ffprobe through timing wrappers named in its configuration, so "the
# engine's own time" is the wall time of its ffmpeg and ffprobe runs (its in-process work is not
# timed and counts as the job's).
# Usage: bench/render_job.sh [BUILD_DIR]; CLIPS (default 20), FRAMES (default 120), WORK.
set -euo pipefail

BUILD=$(cd "${1:-$(dirname "$0")/../build-bench}" && pwd)
CLIPS=${CLIPS:-20}
FRAMES=${FRAMES:-120}
FFMPEG=$(command -v ffmpeg)
FFPROBE=$(command -v ffprobe)
W=${WORK:-$(mktemp -d /tmp/qz-render-job-bench.XXXXXX)}
trap 'rm -rf "$W"' EXIT
mkdir -p "$W/OCF/A001" "$W/LUT" "$W/wrap" "$W/engine" "$W/logs"

now() { date +%s%N; }
secs() { awk -v n="$1" 'BEGIN { printf "%.3f", n / 1e9 }'; }
sum_ns() { if [ -s "$1" ]; then awk '{ s += $1 } END { printf "%.0f", s }' "$1"; else echo 0; fi; }

echo "machine: $(nproc) CPUs; $(uptime)"
echo "day: $CLIPS clips x 2 outputs, $FRAMES frames, 640x360"

# The day: H.264 MOV clips of one scene, a take each, with timecode; a DIT sheet.
echo "Name,Scene,Take,Camera" >"$W/dit.csv"
for i in $(seq 1 "$CLIPS"); do
  name=$(printf 'A001C%03d' "$i")
  "$FFMPEG" -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=24 -frames:v "$FRAMES" \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -timecode "$(printf '10:%02d:00:00' "$i")" "$W/OCF/A001/$name.mov"
  echo "$name,1,$i,ALEXA" >>"$W/dit.csv"
done

order() {
  cat <<JSON
{"project": "Bench", "shoot_day": "DAY 01", "ocf_dir": "OCF", "metadata_csv": "dit.csv", "resume": $1,
 "outputs": [{"label": "editorial", "format": "mov", "codec": "H264", "target_dir": "deliver"},
             {"label": "review", "format": "mp4", "codec": "H264", "audio": "none", "naming": "scene_take",
              "target_dir": "deliver"}]}
JSON
}
order false >"$W/fresh.json"
order true >"$W/resume.json"

# The engine's tools: timed, ffmpeg's command lines kept for the plain loop.
cat >"$W/engine/ffmpeg" <<SH
#!/usr/bin/env bash
printf '%q ' "\$@" >>"$W/logs/ffmpeg_args"; echo >>"$W/logs/ffmpeg_args"
s=\$(date +%s%N); "$FFMPEG" "\$@"; rc=\$?; echo \$(( \$(date +%s%N) - s )) >>"$W/logs/engine_ffmpeg_ns"; exit \$rc
SH
cat >"$W/engine/ffprobe" <<SH
#!/usr/bin/env bash
s=\$(date +%s%N); "$FFPROBE" "\$@"; rc=\$?; echo \$(( \$(date +%s%N) - s )) >>"$W/logs/engine_ffprobe_ns"; exit \$rc
SH
# The job's ffprobe, first on PATH: counted, its command lines kept.
cat >"$W/wrap/ffprobe" <<SH
#!/usr/bin/env bash
printf '%q ' "\$@" >>"$W/logs/job_probe_args"; echo >>"$W/logs/job_probe_args"
exec "$FFPROBE" "\$@"
SH
chmod +x "$W/engine/ffmpeg" "$W/engine/ffprobe" "$W/wrap/ffprobe"
cat >"$W/standin.json" <<JSON
{"lut_root": "$W/LUT", "log": "$W/logs/calls.jsonl", "ffmpeg": "$W/engine/ffmpeg", "ffprobe": "$W/engine/ffprobe"}
JSON

engine_ns() { echo $(($(sum_ns "$W/logs/engine_ffmpeg_ns") + $(sum_ns "$W/logs/engine_ffprobe_ns"))); }
clear_logs() { rm -f "$W"/logs/*; }
renders() { if [ -f "$W/logs/calls.jsonl" ]; then grep -c '"call":"AddRenderJob"' "$W/logs/calls.jsonl" || true; else echo 0; fi; }
program() {
  QZ_RESOLVE_STANDIN="$W/standin.json" RESOLVE_SCRIPT_API="$BUILD/resolve/Developer/Scripting" \
    QZ_RESOLVE_LUT_ROOTS="$W/LUT" "$BUILD/qz_dailies_node/qz-resolve-job" "$@" >"$W/logs/out" 2>&1
}
overhead() { # label wall_ns engine_ns
  awk -v l="$1" -v w="$2" -v e="$3" -v c="$CLIPS" \
    'BEGIN { printf "%s: job %.3f s, engine %.3f s, job less engine %.3f s = %.1f ms per clip\n", l, w/1e9, e/1e9, (w-e)/1e9, (w-e)/1e6/c }'
}

# 1. Fresh at a 10 ms poll.
clear_logs
s=$(now)
PATH="$W/wrap:$PATH" "$BUILD/bench/qz-bench-resolve-job" "$W/fresh.json" "$W/standin.json" 10 >"$W/logs/out" 2>&1 ||
  { cat "$W/logs/out"; exit 1; }
wall10=$(($(now) - s))
eng10=$(engine_ns)
render_ns=$(sum_ns "$W/logs/engine_ffmpeg_ns")
echo "fresh, 10 ms poll: $(renders) render jobs, $(wc -l <"$W/logs/engine_ffmpeg_ns") ffmpeg runs"
overhead "per-clip overhead, 10 ms poll" "$wall10" "$eng10"

# 2. Throughput: the engine's renders against the same command lines in a plain loop.
cp "$W/logs/ffmpeg_args" "$W/ffmpeg_args"
s=$(now)
while IFS= read -r line; do
  eval "args=($line)"
  for k in "${!args[@]}"; do [ "${args[$k]}" = "-progress" ] && args[$((k + 1))]=/dev/null; done
  "$FFMPEG" "${args[@]}"
done <"$W/ffmpeg_args"
plain_ns=$(($(now) - s))
awk -v f=$((2 * CLIPS * FRAMES)) -v e="$render_ns" -v p="$plain_ns" \
  'BEGIN { printf "throughput: stand-in %.1f frames/s, plain ffmpeg loop %.1f frames/s, ratio %.2fx (target >= 0.9)\n", f/(e/1e9), f/(p/1e9), p/e }'

# 3. Fresh through qz-resolve-job at its 1 s poll.
rm -rf "$W/deliver" "$W/manifest.json"
clear_logs
s=$(now)
PATH="$W/wrap:$PATH" program "$W/fresh.json" || { cat "$W/logs/out"; exit 1; }
wall1=$(($(now) - s))
echo "qz-resolve-job fresh (1 s poll): $(secs "$wall1") s, $(renders) render jobs"
overhead "per-clip overhead, 1 s poll" "$wall1" "$(engine_ns)"

# 4. Resume through qz-resolve-job: probes counted, then timed without the counting wrapper.
clear_logs
s=$(now)
PATH="$W/wrap:$PATH" program "$W/resume.json" || { cat "$W/logs/out"; exit 1; }
counted=$(($(now) - s))
probes=$(wc -l <"$W/logs/job_probe_args")
cp "$W/logs/job_probe_args" "$W/job_probe_args"
echo "resume: $(renders) render jobs, $probes job ffprobe runs (want $((2 * CLIPS))), $(secs "$counted") s with the counting wrapper"
clear_logs
s=$(now)
program "$W/resume.json" || { cat "$W/logs/out"; exit 1; }
resume=$(($(now) - s))
reng=$(engine_ns)
s=$(now)
while IFS= read -r line; do
  eval "args=($line)"
  "$FFPROBE" "${args[@]}" >/dev/null
done <"$W/job_probe_args"
loop=$(($(now) - s))
awk -v r="$resume" -v e="$reng" -v l="$loop" -v n="$probes" \
  'BEGIN { printf "resume: %.3f s, engine %.3f s, less engine %.3f s; %d ffprobe calls in a shell loop %.3f s; ratio %.2fx (target <= 1.3)\n", r/1e9, e/1e9, (r-e)/1e9, n, l/1e9, (r-e)/l }'
