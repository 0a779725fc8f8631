#!/bin/sh
# make_reader_corpus.sh DIRECTORY: writes the reader fuzzer's seed corpus, a short
# sound in each format and coding the reader takes, made by sox, flac,
# opusenc, lame and ffmpeg (those of them installed), some with tags.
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
command -v metaflac >/dev/null && [ -f "$out/mono.flac" ] &&
  cp "$out/mono.flac" "$out/tagged.flac" &&
  metaflac --set-tag=TITLE=t --set-tag=ARTIST=a --set-tag=TRACKNUMBER=1/2 \
    '--set-tag=REPLAYGAIN_TRACK_GAIN=-1.00 dB' --set-tag=REPLAYGAIN_TRACK_PEAK=0.5 "$out/tagged.flac"
# Without the tests' stand-in for libjack, which ffmpeg's libavdevice cannot use.
if command -v ffmpeg >/dev/null; then
  tags="-metadata title=t -metadata artist=a -metadata album=b -metadata track=1
    -metadata REPLAYGAIN_TRACK_GAIN=-1.00 -metadata REPLAYGAIN_ALBUM_PEAK=0.5"
  for coded in "aac aac.m4a" "alac alac.m4a" "aac aac.mp4" "libopus opus.webm" \
    "libopus opus.mka" "libmp3lame id3.mp3"; do
    set -- $coded
    env -u LD_LIBRARY_PATH ffmpeg -v error -nostdin -y -i "$out/in.wav" -c:a "$1" $tags \
      -movflags use_metadata_tags "$out/$2" 2>/dev/null || true
  done
  env -u LD_LIBRARY_PATH ffmpeg -v error -nostdin -y -i "$out/six.wav" -c:a aac "$out/six.m4a" \
    2>/dev/null || true
fi
exit 0
