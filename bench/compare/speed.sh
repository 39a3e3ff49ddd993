#!/usr/bin/env bash
# The speed change beside soundstretch (-tempo), both run as whole programs on
# the same 60 s of speech at each speed, pinned to the same cores. Prints the
# processor time in milliseconds per second of input: user, system and their
# total, for our whole process, for the speed change call alone within it
# ("call") and for soundstretch's whole process; then ours divided by theirs,
# the call's total and our whole process's total over soundstretch's total.
# Each figure is the least of RUNS runs taken in turns: on a shared machine
# the other work only ever adds time.
#
#   bench/compare/speed.sh [BUILD_DIR]   (default: build; RUNS=7, CPUS=0,1;
#                                         CPUS= runs unpinned)
#
# GLIBC_TUNABLES=glibc.malloc.hugetlb=1 lets malloc use huge pages in both
# programs.
set -euo pipefail
cpus=${CPUS-0,1}
if [[ -n $cpus && -z ${SPEED_SH_PINNED:-} ]]; then  # everything below on those cores
  SPEED_SH_PINNED=1 exec taskset -c "$cpus" "$0" "$@"
fi
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
runs=${RUNS:-7}
ours=$build/bin/speed_change
[[ -x $ours ]] || { echo "no $ours: build the benchmarks first" >&2; exit 1; }
command -v soundstretch >/dev/null || { echo "soundstretch is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

text="Learning to speak a new language takes patience and practice. Listen \
carefully to the tutor, then repeat each sentence at your own pace. When a \
sentence feels too fast, slow it down and hear every sound clearly. When you \
know it well, speed it up and follow the natural rhythm of the speaker. The \
weather today is mild, with a light breeze from the west and a few clouds over \
the hills. My brother bought fresh bread, a dozen eggs and some green apples at \
the market on Saturday morning. Could you tell me the way to the railway \
station, please? Turn left at the second corner, walk past the library, and \
you will see it across the square."
espeak-ng -v en -w "$work/spoken.wav" "$text $text $text"
sox "$work/spoken.wav" -r 22050 -c 1 -b 16 "$work/speech.wav" trim 0 60
sox "$work/speech.wav" -t raw -e signed "$work/speech.raw"  # the same samples, for ours
seconds=$(soxi -D "$work/speech.wav")

# Runs a command; prints its user and system time in milliseconds,
# then what it printed.
cpu_ms() {
  local TIMEFORMAT='%3U %3S' times printed
  times=$({ time "$@" >"$work/printed" 2>/dev/null; } 2>&1)
  printed=$(tr -d '\n' <"$work/printed")
  awk -v p="$printed" '{ printf "%.0f %.0f %s\n", $1 * 1000, $2 * 1000, p }' <<<"$times"
}

least() { sort -g | head -n 1; }

printf '%-5s | %-20s | %-20s | %-20s | %s\n' "" "ours: user sys all" "call: user sys all" \
  "soundstretch: u s all" "ratio: call process"
for speed in 0.5 0.7 0.8 1.25 1.5 2.0; do
  tempo=$(awk -v s="$speed" 'BEGIN { printf "%+g", (s - 1) * 100 }')
  : >"$work/figures"
  for ((run = 0; run <= runs; run++)); do  # run 0 warms the caches
    read -r au as cu cs < <(cpu_ms "$ours" "$work/speech.raw" "$work/ours.raw" "$speed")
    read -r bu bs < <(cpu_ms soundstretch "$work/speech.wav" "$work/theirs.wav" "-tempo=$tempo")
    ((run > 0)) && echo "$au $as $((au + as)) $cu $cs $bu $bs $((bu + bs))" >>"$work/figures"
  done
  col() { awk -v k="$1" '{ print $k }' "$work/figures" | least; }
  ccol() { awk '{ print $4 + $5 }' "$work/figures" | least; }
  awk -v s="$speed" -v sec="$seconds" -v au="$(col 1)" -v as="$(col 2)" -v a="$(col 3)" \
    -v cu="$(col 4)" -v cs="$(col 5)" -v c="$(ccol)" -v bu="$(col 6)" -v bs="$(col 7)" -v b="$(col 8)" \
    'BEGIN { printf "%-5s | %6.2f %6.2f %6.2f | %6.2f %6.2f %6.2f | %6.2f %6.2f %6.2f | %6.2f %7.2f\n",
             s, au / sec, as / sec, a / sec, cu / sec, cs / sec, c / sec, bu / sec, bs / sec, b / sec,
             c / b, a / b }'
done
