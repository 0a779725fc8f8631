#!/bin/sh
# Installs a built Pavi into a temporary prefix and builds the examples
# against it as a user would: with pkg-config, and as a CMake project with
# find_package(pavi). Then runs them with ALSA's default device captured to
# WAV files and checks with the installed pavi that they played.
#   check_install.sh BUILD_DIR
# The examples are compiled by $CC (default cc).
set -eu

build=$1
examples=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/pavi-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
pc_dir=$(find "$prefix" -name pavi.pc -exec dirname {} \;)

echo "-- pkg-config"
export PKG_CONFIG_PATH=$pc_dir
flags="-std=c99 -pthread -Wall -Wextra -Wpedantic -Werror -Wl,-rpath,$(pkg-config --variable=libdir pavi)"
# shellcheck disable=SC2086 # the flags are words
${CC:-cc} $flags "$examples/play_file.c" $(pkg-config --cflags --libs pavi) -o "$work/play_file"
# shellcheck disable=SC2086
${CC:-cc} $flags "$examples/tone.c" $(pkg-config --cflags --libs pavi) -lm -o "$work/tone"

# The decoders' header is installed beside pavi.h.
# shellcheck disable=SC2046 # the flags are words
echo '#include <pavi_decoder.h>' | ${CC:-cc} -x c -fsyntax-only $(pkg-config --cflags pavi) -

echo "-- find_package"
cmake -S "$examples" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_COMPILER="${CC:-cc}" >/dev/null
cmake --build "$work/cmake-build" >/dev/null

echo "-- playing"
export ALSA_CONFIG_PATH="$examples/../demo/alsa-capture.conf"
sox -n -r 22050 -c 1 -b 16 "$work/beep.wav" synth 0.5 sine 660
# At least this many frames must reach the device: the length of each sound.
check_capture() {
    frames=$("$prefix/bin/pavi" info "$1" | sed -n 's/.* \([0-9]*\) frames.*/\1/p')
    echo "$1: $frames frames"
    [ "$frames" -ge "$2" ] || { echo "expected at least $2 frames" >&2; exit 1; }
}
for build_kind in "$work" "$work/cmake-build"; do
    rm -f "$work/file.wav" "$work/tone.wav"
    PAVI_CAPTURE=$work/file.wav "$build_kind/play_file" "$work/beep.wav"
    check_capture "$work/file.wav" 11025
    PAVI_CAPTURE=$work/tone.wav "$build_kind/tone"
    check_capture "$work/tone.wav" 66150
done
echo "installed examples ok"
