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
    run() {
        capture=$work/$1.wav
        shift
        ALSA_CONFIG_PATH=$here/alsa-capture.conf PAVI_CAPTURE=$capture "$pavi" "$@"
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
