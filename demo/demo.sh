#!/bin/sh
# Pavi's demo: a rising sweep made with sox, played forwards, then backwards,
# then a generated tone. On a machine without a sound card the sound goes to
# WAV files instead, through the ALSA configuration alsa-capture.conf beside
# this script, and `pavi info` shows what was captured.
#
# Uses `pavi` from PATH, or the program named by $PAVI.
set -eu

pavi=${PAVI:-pavi}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/pavi-demo-XXXXXX")

command -v sox >/dev/null || { echo "demo: sox is needed to make the demo sound" >&2; exit 1; }
sound=$work/sweep.wav
sox -n -r 44100 -c 1 -b 16 "$sound" synth 1.5 sine 220-880 fade q 0.05 1.5 0.3

has_sound_card() {
    [ -r /proc/asound/cards ] && ! grep -q 'no soundcards' /proc/asound/cards
}

if has_sound_card; then
    run() { shift; "$pavi" "$@"; }
else
    echo "No sound card: the demo writes what it plays to WAV files in $work"
    # The capture device takes silence as fast as it can while pavi starts and
    # closes, none of it the sound's: the file kept holds the sound, from its
    # first sample that is not silence to its last, and 50 ms of silence either
    # side. ALSA writes a header of 44 bytes, then 16-bit samples.
    keep_sound() {
        channels=$(soxi -c "$1")
        samples=$(od -An -v -td2 -w2 -j44 "$1" |
            awk '$1 != 0 { if (!first) first = NR; last = NR } END { print first + 0, last + 0 }')
        first=${samples% *} last=${samples#* }
        [ "$last" -gt 0 ] || { echo "demo: $1 holds silence only" >&2; exit 1; }
        sox "$1" "$2" trim "$(((first - 1) / channels))s" "=$(((last - 1) / channels + 1))s" \
            pad 0.05 0.05
    }
    run() {
        capture=$work/$1.wav
        shift
        ALSA_CONFIG_PATH=$here/alsa-capture.conf PAVI_CAPTURE=$capture.captured "$pavi" "$@"
        keep_sound "$capture.captured" "$capture"
        rm "$capture.captured"
        echo "wrote $capture"
        "$pavi" info "$capture"
    }
fi

echo "== forwards"
run forwards play "$sound"
echo "== backwards"
run backwards play "$sound" --speed -1
echo "== tone"
run tone tone --wave triangle --freq 440 --seconds 1
