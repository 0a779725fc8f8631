#!/bin/sh
# make_reader_corpus.sh DIRECTORY: writes the reader fuzzer's seed corpus, a short
# sound in each format and coding the reader takes, made by sox, flac,
# opusenc and lame (those of them installed).
set -eu
out=$1
mkdir -p "$out"
tone="synth 0.05 sine 440 sine 660"
for format in "wav -b 8 -e unsigned-integer" "wav -b 16" "wav -b 24" "wav -e float -b 32" \
  "wav -e u-law" "wav -e ima-adpcm" "aiff -b 16" "w64 -b 16" "caf -b 16" "au -b 16" \
  "flac -b 16" "ogg"; do
  set -- $format
  type=$1
  shift
  name=$(echo "$type $*" | tr -c 'a-z0-9\n' '_')
  sox -V1 -n -r 8000 -c 2 -t "$type" "$@" "$out/$name.$type" $tone 2>/dev/null || true
done
sox -V1 -n -r 8000 -c 6 -b 16 "$out/six.wav" $tone
sox -V1 -n -r 16000 -c 1 -b 16 "$out/in.wav" $tone
command -v flac >/dev/null && flac --silent -f -o "$out/mono.flac" "$out/in.wav"
command -v opusenc >/dev/null && opusenc --quiet "$out/in.wav" "$out/mono.opus"
command -v lame >/dev/null && lame --quiet -V 5 "$out/in.wav" "$out/vbr.mp3" &&
  lame --quiet -t -b 32 "$out/in.wav" "$out/cbr.mp3"
exit 0
