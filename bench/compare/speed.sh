#!/usr/bin/env bash
# The speed change beside soundstretch (-tempo), both run as whole programs on
# the same 60 s of speech at each speed. Prints the processor time (user +
# system, the median of RUNS runs taken in turns) in milliseconds per second
# of input of each program and ours divided by theirs; "call" is the part of
# ours spent in the speed change call itself.
#
#   bench/compare/speed.sh [BUILD_DIR]     (default: build; RUNS=5)
#
# The call writes its whole result into a new array, touching every page of
# it for the first time; where page faults are dear, as on some virtual
# machines, that is much of "call". GLIBC_TUNABLES=glibc.malloc.hugetlb=1
# lets malloc use huge pages in both programs.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
runs=${RUNS:-5}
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

# Runs a command; prints its processor time in milliseconds, then what it
# printed.
cpu_ms() {
  local TIMEFORMAT='%3U %3S' times printed
  times=$({ time "$@" >"$work/printed" 2>/dev/null; } 2>&1)
  printed=$(tr -d '\n' <"$work/printed")
  awk -v p="$printed" '{ printf "%d %s\n", ($1 + $2) * 1000 + 0.5, p }' <<<"$times"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-6s %10s %10s %18s %7s\n' speed "ours ms/s" "call ms/s" "soundstretch ms/s" ratio
for speed in 0.5 0.7 0.8 1.25 1.5 2.0; do
  tempo=$(awk -v s="$speed" 'BEGIN { printf "%+g", (s - 1) * 100 }')
  a=() call=() b=()
  for ((run = 0; run <= runs; run++)); do  # run 0 warms the caches
    read -r ta tcall < <(cpu_ms "$ours" "$work/speech.raw" "$work/ours.raw" "$speed")
    read -r tb _ < <(cpu_ms soundstretch "$work/speech.wav" "$work/theirs.wav" "-tempo=$tempo")
    if ((run > 0)); then a+=("$ta"); call+=("$tcall"); b+=("$tb"); fi
  done
  ma=$(printf '%s\n' "${a[@]}" | median)
  mc=$(printf '%s\n' "${call[@]}" | median)
  mb=$(printf '%s\n' "${b[@]}" | median)
  awk -v s="$speed" -v a="$ma" -v c="$mc" -v b="$mb" -v sec="$seconds" \
    'BEGIN { printf "%-6s %10.2f %10.2f %18.2f %7.2f\n", s, a / sec, c / sec, b / sec, (b > 0 ? a / b : 0) }'
done
