#!/bin/sh
# Counts the instructions of one load of a 10 MB WAVE file under callgrind:
# PV_load_audio_file against the floor program (one fread, one plain loop).
# Instruction counts do not depend on machine load. Only user space is
# counted: the kernel's copy out of the page cache and the page faults are not.
#
# usage: count_instructions.sh BENCH_BINARY_DIR [SCRATCH_DIR]
set -eu
bin=$1
scratch=${2:-${TMPDIR:-/tmp}}
out=$scratch/pavi-callgrind.$$
trap 'rm -f "$out" "$out.wav"' EXIT

# Instructions executed inside the function named $1 (and what it calls)
# while running the rest of the arguments.
count() {
    function=$1
    shift
    valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect="$function" \
        "$@" >/dev/null 2>&1
    awk '/^(summary|totals):/ { print $2; exit }' "$out"
}

echo "Instructions of one load of a 10 MB file (callgrind), per sample:"
printf '%-14s %10s %10s %10s\n' file Pavi floor Pavi/floor
for wav_file in "16-bit-stereo 16 2 2500000" "8-bit-mono 8 1 10000000"; do
    set -- $wav_file
    label=$1 bits=$2 channels=$3 frames=$4
    "$bin/write_wav" "$out.wav" "$bits" "$channels" "$frames"
    pavi=$(count PV_load_audio_file "$bin/count_library_load" "$out.wav")
    floor=$(count 'floor_load*' "$bin/count_floor_load" "$out.wav" "$bits")
    samples=$((frames * channels))
    awk -v label="$label" -v pavi="$pavi" -v floor="$floor" -v samples="$samples" 'BEGIN {
        ratio = pavi / floor
        printf "%-14s %10.2f %10.2f %10.3f   <= 1.3 %s\n", label, pavi / samples,
               floor / samples, ratio, ratio <= 1.3 ? "met" : "MISSED"
    }'
done
