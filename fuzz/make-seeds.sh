#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets and empties their working
# corpora, so that every run starts from the same inputs.
#   make-seeds.sh <fuzz_seeds program> <seed folder> <corpus folder>
# fuzz_seeds writes what the project's own writers make; this adds WAV and
# MP3 files made by sox and lame in the formats a user's files come in, and
# the dictionaries: the test fixtures and the start of the English
# dictionary generated from festlex-cmu.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seeds=$2
corpus=$3
rm -rf "$seeds" "$corpus"
"$1" "$seeds"

wav="$seeds/wav_chunks"
sox -n -r 22050 -c 2 -b 16 "$wav/stereo.wav" synth 0.02 sine 440
sox -n -r 8000 -c 1 -b 8 "$wav/8bit.wav" synth 0.02 sine 440
sox -n -r 22050 -c 1 -e floating-point -b 32 "$wav/float.wav" synth 0.02 sine 440
sox -n -r 22050 -c 1 -b 24 "$wav/24bit-extensible.wav" synth 0.02 sine 440
cp "$wav"/stereo.wav "$wav"/8bit.wav "$wav"/float.wav "$seeds/wave/"
sox -n -r 22050 -c 1 -b 16 "$seeds/take.wav" synth 0.1 sine 300
lame --quiet -b 32 "$seeds/take.wav" "$seeds/mp3/lame-cbr.mp3"
sox -n -r 44100 -c 2 -b 16 "$seeds/take.wav" synth 0.1 sine 300
lame --quiet -V 6 "$seeds/take.wav" "$seeds/mp3/lame-stereo.mp3"
rm "$seeds/take.wav"

mkdir -p "$seeds/dictionary"
cp "$top"/tests/engine/data/Q*-UTF8Order.txt "$top/fuzz/seeds/MiniEnglish.txt" "$seeds/dictionary/"
cmudict=/usr/share/festival/dicts/cmu/cmudict-0.4.out
if [ -r "$cmudict" ]; then
  head -n 60 "$cmudict" > "$seeds/cmudict-start.out"
  python3 "$top/tools/dictgen/dictgen.py" "$seeds/cmudict-start.out" "$seeds/dictionary/QEN-start.txt" >/dev/null
  rm "$seeds/cmudict-start.out"
fi

cp -r "$top/fuzz/seeds/user_pref" "$top/fuzz/seeds/settings" "$seeds/"
# The sentence pool reads the same packages, the student playback the same WAVs.
cp -r "$seeds/sentence_package" "$seeds/pool_package"
cp -r "$wav" "$seeds/take_wav"
# Answers of the lesson's web services and of the speech service, kept as files.
for target in model_update_reply phoneme_service_reply speech_reply; do
  mkdir -p "$seeds/$target"
  cp "$top/fuzz/seeds/$target"/* "$seeds/$target/"
done
cp -r "$top/fuzz/seeds/http_get_target" "$top/fuzz/seeds/command_handler" "$top/fuzz/seeds/launch_data" \
  "$top/fuzz/seeds/origin_rule" "$top/fuzz/seeds/request_rule" "$top/fuzz/seeds/xml_escape" \
  "$top/fuzz/seeds/http_request_head" "$top/fuzz/seeds/http_connections" \
  "$top/fuzz/seeds/hand_over" "$top/fuzz/seeds/http_url" "$seeds/"

for target in "$seeds"/*/; do mkdir -p "$corpus/$(basename "$target")"; done
