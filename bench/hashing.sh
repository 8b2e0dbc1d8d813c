#!/usr/bin/env bash
# Times file_hashes beside the tools users compare it with, on one file in the page cache:
# xxhsum -H1/-H3/-H2, md5sum, sha1sum, sha256sum and openssl dgst, with cat as the read
# ceiling, and the three digests of a card (xxh64, md5, sha1) in one pass against the three
# fastest tools run one after another, and the uploader's verification pass (xxh64 with the
# CRC32 of the same read, on a hasher of its own). Every command runs once per round, rounds interleaved,
# and the best round counts, so a noisy neighbour hurts all of them alike. With --before, the
# xxHash passes of another build (the previous round's code) run in the same rounds, so what
# changed is told apart from what the machine did.
#
#   bench/hashing.sh [--rounds N] [--file PATH] [--size BYTES] [--build DIR] [--before DIR]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
rounds=3
file=${TMPDIR:-/tmp}/qz-hashing-bench-2g.bin
size=$((2 * 1024 * 1024 * 1024))
build=$root/build-bench
before=

while [[ $# -gt 0 ]]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --file) file=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --before) before=$2; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

tool=$build/bench/qz-hash-file
if [[ ! -x $tool ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DQZ_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" --target qz-hash-file >/dev/null

for t in xxhsum md5sum sha1sum sha256sum openssl cat; do
  command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done

if [[ ! -f $file || $(stat -c %s "$file") -ne $size ]]; then
  echo "writing $size random bytes to $file"
  head -c "$size" /dev/urandom >"$file"
fi
# Into the page cache: the figures are for cached reads.
cat "$file" >/dev/null
cat "$file" >/dev/null

names=()
cmds=()
add() { names+=("$1"); cmds+=("$2"); }
add "cat (read ceiling)"           "cat '$file' >/dev/null"
add "xxhsum -H1"                   "xxhsum -H1 '$file'"
add "xxhsum -H3"                   "xxhsum -H3 '$file'"
add "xxhsum -H2"                   "xxhsum -H2 '$file'"
add "md5sum"                       "md5sum '$file'"
add "sha1sum"                      "sha1sum '$file'"
add "sha256sum"                    "sha256sum '$file'"
add "openssl dgst -md5"            "openssl dgst -md5 '$file'"
add "openssl dgst -sha1"           "openssl dgst -sha1 '$file'"
add "openssl dgst -sha256"         "openssl dgst -sha256 '$file'"
add "file_hashes xxh64"            "'$tool' '$file' xxh64"
add "file_hashes xxh3"             "'$tool' '$file' xxh3"
add "file_hashes xxh128"           "'$tool' '$file' xxh128"
add "file_hashes md5"              "'$tool' '$file' md5"
add "file_hashes sha1"             "'$tool' '$file' sha1"
add "file_hashes sha256"           "'$tool' '$file' sha256"
add "file_hashes xxh64+md5+sha1"   "'$tool' '$file' xxh64,md5,sha1"
add "file_digests xxh64+crc32 (verify)" "'$tool' '$file' xxh64,crc32"
if [[ -n $before ]]; then
  old=$before/bench/qz-hash-file
  [[ -x $old ]] || { echo "no $old: build qz-hash-file in $before first" >&2; exit 1; }
  add "before: file_hashes xxh64"    "'$old' '$file' xxh64"
  add "before: file_hashes xxh3"     "'$old' '$file' xxh3"
  add "before: file_hashes xxh128"   "'$old' '$file' xxh128"
  add "before: file_digests xxh64+crc32" "'$old' '$file' xxh64,crc32"
fi

declare -A best out
for ((r = 1; r <= rounds; r++)); do
  for i in "${!cmds[@]}"; do
    start=$EPOCHREALTIME
    text=$(bash -c "${cmds[$i]}")
    end=$EPOCHREALTIME
    took=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')
    if [[ -z ${best[$i]:-} ]] || awk -v t="$took" -v b="${best[$i]}" 'BEGIN { exit !(t < b) }'; then
      best[$i]=$took
    fi
    out[$i]=$text
  done
done

gbps() { awk -v s="$size" -v t="$1" 'BEGIN { printf "%.2f", s / t / 1e9 }'; }
secs() {
  for i in "${!names[@]}"; do
    [[ ${names[$i]} == "$1" ]] || continue
    echo "${best[$i]}"
  done
}
digest_of() {  # the first long hex word a command printed
  for i in "${!names[@]}"; do
    [[ ${names[$i]} == "$1" ]] || continue
    grep -oE '\b[0-9a-f]{16,}\b' <<<"${out[$i]}" | head -1
  done
}
ours() {  # our digest of one algorithm, from the single-digest run
  for i in "${!names[@]}"; do
    [[ ${names[$i]} == "file_hashes $1" ]] || continue
    awk -v a="$1" '$1 == a { print $2 }' <<<"${out[$i]}"
  done
}

printf 'load: %s\n' "$(uptime)"
printf '%s bytes, best of %d rounds, %s CPUs, load average %s\n\n' "$size" "$rounds" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-62s %9s %8s\n' "command" "seconds" "GB/s"
for i in "${!names[@]}"; do
  printf '%-62s %9s %8s\n' "${names[$i]}" "${best[$i]}" "$(gbps "${best[$i]}")"
done

echo
echo "digests against the tools:"
check() {
  local a=$1 t=$2 mine theirs
  mine=$(ours "$a")
  theirs=$(digest_of "$t")
  if [[ $mine == "$theirs" ]]; then echo "  $a matches $t"; else echo "  $a MISMATCH: $mine vs $t $theirs"; fi
}
check xxh64 "xxhsum -H1"; check xxh3 "xxhsum -H3"; check xxh128 "xxhsum -H2"
check md5 md5sum; check sha1 sha1sum; check sha256 sha256sum

echo
echo "targets:"
target() {  # name, our seconds, their seconds, wanted speed-up
  awk -v n="$1" -v o="$2" -v t="$3" -v w="$4" 'BEGIN {
    r = t / o
    printf "  %-46s %5.2fx (target >= %.2fx) %s\n", n, r, w, (r >= w ? "met" : "MISSED")
  }'
}
target "xxh64 vs xxhsum -H1" "$(secs 'file_hashes xxh64')" "$(secs 'xxhsum -H1')" 1.3
target "xxh3 vs xxhsum -H3" "$(secs 'file_hashes xxh3')" "$(secs 'xxhsum -H3')" 1.3
target "xxh128 vs xxhsum -H2" "$(secs 'file_hashes xxh128')" "$(secs 'xxhsum -H2')" 1.3
target "md5 vs md5sum" "$(secs 'file_hashes md5')" "$(secs 'md5sum')" 1.0
target "verify's xxh64+crc32 vs xxhsum -H1" "$(secs 'file_digests xxh64+crc32 (verify)')" "$(secs 'xxhsum -H1')" 1.3
target "verify's xxh64+crc32 vs md5sum" "$(secs 'file_digests xxh64+crc32 (verify)')" "$(secs 'md5sum')" 1.0
target "sha1 vs openssl dgst -sha1" "$(secs 'file_hashes sha1')" "$(secs 'openssl dgst -sha1')" 1.0
target "sha256 vs openssl dgst -sha256" "$(secs 'file_hashes sha256')" "$(secs 'openssl dgst -sha256')" 1.0
# The three fastest tools one after another: the fastest for each digest, their times added.
fastest() { local b="" n=""; for t in "$@"; do s=$(secs "$t"); if [[ -z $b ]] || awk -v a="$s" -v c="$b" 'BEGIN { exit !(a < c) }'; then b=$s; n=$t; fi; done; echo "$n|$b"; }
IFS='|' read -r x64_tool x64_s <<<"$(fastest 'xxhsum -H1')"
IFS='|' read -r md5_tool md5_s <<<"$(fastest md5sum 'openssl dgst -md5')"
IFS='|' read -r sha1_tool sha1_s <<<"$(fastest sha1sum 'openssl dgst -sha1')"
awk -v three="$(secs 'file_hashes xxh64+md5+sha1')" -v md5="$(secs 'file_hashes md5')" \
    -v a="$x64_s" -v b="$md5_s" -v c="$sha1_s" -v tools="$x64_tool, $md5_tool, $sha1_tool" 'BEGIN {
  r = three / md5
  printf "  %-46s %5.2fx (target <= 1.15x) %s\n", "xxh64+md5+sha1 pass / md5 alone", r, (r <= 1.15 ? "met" : "MISSED")
  seq = a + b + c
  printf "  %-46s %5.2fx faster: %.2f s against %.2f s (%s)\n", "one pass vs the three tools in sequence", seq / three, three, seq, tools
}'
if [[ -n $before ]]; then
  echo
  echo "against the previous build (same rounds):"
  for pair in "xxh64|file_hashes xxh64" "xxh3|file_hashes xxh3" "xxh128|file_hashes xxh128" "xxh64+crc32|file_digests xxh64+crc32"; do
    IFS='|' read -r label name <<<"$pair"
    now_s=$(secs "$name"); [[ $name == "file_digests xxh64+crc32" ]] && now_s=$(secs 'file_digests xxh64+crc32 (verify)')
    awk -v n="$label" -v o="$now_s" -v b="$(secs "before: $name")" 'BEGIN { printf "  %-46s %5.2fx faster than before (%.3f s against %.3f s)\n", n, b / o, o, b }'
  done
fi
