#!/usr/bin/env bash
# Start-up of the node's command line beside the tools a node operator runs next to it:
#   1. `qz-dailies-node --version`, `ffprobe -version` and `/bin/true`, each run `runs` times in
#      turn: the median wall time of each (target: the node's median <= ffprobe's);
#   2. one pass of the watcher on an empty queue of the Varnex stand-in (`watch --once`: one
#      request, then exit), with `--token`, and with a saved session file and no credential
#      store (no session bus): the median wall time of each and their difference, which is what
#      the session costs before the first request (target: <= 100 ms).
#
#   bench/node_startup.sh [runs] [build folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-100}
build=${2:-$root/build}
node="$build/qz-dailies-node"
standin="$build/standins/qz-varnex-standin"
[[ -x "$node" && -x "$standin" ]] || { echo "build qz-uploader-core and qz-varnex-standin in $build first" >&2; exit 2; }
ffprobe=$(command -v ffprobe) || { echo "no ffprobe on PATH" >&2; exit 2; }

work=$(mktemp -d)
standin_pid=
cleanup() {
  [[ -n "$standin_pid" ]] && kill "$standin_pid" 2>/dev/null && wait "$standin_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
# Wall time of one run in microseconds; output dropped, a failure ends the benchmark.
timed() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}

echo "load before: $(uptime)"
declare -A t
for ((i = 0; i < runs; i++)); do
  t[node]+="$(timed "$node" --version) "
  t[ffprobe]+="$(timed "$ffprobe" -version) "
  t[true]+="$(timed /bin/true) "
done

token=bench-token
"$standin" --token "$token" >"$work/standin.out" 2>/dev/null &
standin_pid=$!
for ((i = 0; i < 200; i++)); do
  grep -q "listening on" "$work/standin.out" 2>/dev/null && break
  sleep 0.05
done
url=$(sed -nE 's/.*listening on (http[^ ]+).*/\1/p' "$work/standin.out")
[[ -n "$url" ]] || { echo "the Varnex stand-in did not start" >&2; exit 1; }
mkdir -p "$work/home/.qz-dailies-node"
printf '{"server": "%s", "email": "node@qz.test", "saved_at": 1900000000, "token": "%s"}\n' "$url" "$token" \
  >"$work/home/.qz-dailies-node/session.json"
watch=(watch --project p1 --work "$work/w" --once)
for ((i = 0; i < runs; i++)); do
  t[token]+="$(timed env -u DBUS_SESSION_BUS_ADDRESS HOME="$work/home" "$node" "${watch[@]}" --server "$url" --token "$token") "
  t[session]+="$(timed env -u DBUS_SESSION_BUS_ADDRESS HOME="$work/home" "$node" "${watch[@]}") "
done
echo "load after: $(uptime)"

n=$(median <<<"${t[node]}"); f=$(median <<<"${t[ffprobe]}"); b=$(median <<<"${t[true]}")
k=$(median <<<"${t[token]}"); s=$(median <<<"${t[session]}")
awk -v n="$n" -v f="$f" -v b="$b" -v k="$k" -v s="$s" -v runs="$runs" 'BEGIN {
  printf "median of %d runs: qz-dailies-node --version %.2f ms, ffprobe -version %.2f ms, /bin/true %.2f ms (node/ffprobe %.2fx; target <= 1x)\n",
         runs, n / 1000, f / 1000, b / 1000, n / f
  printf "watch --once on an empty queue: --token %.1f ms, saved session without credential store %.1f ms (+%.1f ms; target <= 100 ms)\n",
         k / 1000, s / 1000, (s - k) / 1000 }'
