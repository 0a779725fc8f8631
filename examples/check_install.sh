#!/bin/sh
# Builds the examples against an installed Pavi as a user would: with
# pkg-config, and as a CMake project with find_package(pavi). Then runs them
# with ALSA's default device captured to WAV files and checks with the
# installed pavi that they played. Last, man must find and render pavi's
# manual page, and bash-completion load its completion, under the prefix.
#   check_install.sh BUILD_DIR        installs the build into a temporary prefix
#   check_install.sh --prefix PREFIX  takes the install found there
#   check_install.sh --root ROOT      takes Debian packages unpacked into ROOT
# The examples are compiled by $CC (default cc).
set -eu

examples=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/pavi-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
case $1 in
--prefix) prefix=$2 installed_prefix=$2 ;;
--root) prefix=$2/usr installed_prefix=/usr ;;
*)
    prefix=$work/prefix installed_prefix=$prefix
    cmake --install "$1" --prefix "$prefix" >/dev/null
    ;;
esac
for pc in "$prefix"/lib/pkgconfig/pavi.pc "$prefix"/lib/*/pkgconfig/pavi.pc; do
    [ -f "$pc" ] && break
done

echo "-- pkg-config"
# The prefix is written out, so that pkg-config drops the system's folders.
grep -qx "prefix=$installed_prefix" "$pc" || {
    echo "$pc does not say prefix=$installed_prefix" >&2
    exit 1
}
# Packages unpacked into a root name /usr: the copy used here names the root's.
mkdir "$work/pkgconfig"
sed "s|^prefix=.*|prefix=$prefix|" "$pc" >"$work/pkgconfig/pavi.pc"
export PKG_CONFIG_PATH="$work/pkgconfig"
cflags=$(pkg-config --cflags pavi | sed 's/ *$//')
[ "$cflags" = "-I$prefix/include/pavi" ] || {
    echo "pkg-config gives \"$cflags\", not -I$prefix/include/pavi" >&2
    exit 1
}
flags="-std=c99 -pthread -Wall -Wextra -Wpedantic -Werror -Wl,-rpath,$(pkg-config --variable=libdir pavi)"
# shellcheck disable=SC2086 # the flags are words
${CC:-cc} $flags "$examples/play_file.c" $(pkg-config --cflags --libs pavi) -o "$work/play_file"
# shellcheck disable=SC2086
${CC:-cc} $flags "$examples/tone.c" $(pkg-config --cflags --libs pavi) -lm -o "$work/tone"
# shellcheck disable=SC2086
${CC:-cc} $flags "$examples/play_any_file.c" $(pkg-config --cflags --libs pavi sndfile) \
    -o "$work/play_any_file"

# shellcheck disable=SC2086
${CC:-cc} $flags "$examples/engine_play_file.c" $(pkg-config --cflags --libs pavi) \
    -o "$work/engine_play_file"
# shellcheck disable=SC2086
${CC:-cc} $flags "$examples/engine_many_voices.c" $(pkg-config --cflags --libs pavi) -lm \
    -o "$work/engine_many_voices"
# shellcheck disable=SC2086
${CC:-cc} $flags "$examples/engine_errors.c" $(pkg-config --cflags --libs pavi) -o "$work/engine_errors"
# shellcheck disable=SC2086
${CC:-cc} $flags "$examples/engine_render_file.c" $(pkg-config --cflags --libs pavi sndfile) \
    -o "$work/engine_render_file"
# shellcheck disable=SC2086
${CC:-cc} $flags "$examples/engine_scratch.c" $(pkg-config --cflags --libs pavi) \
    -o "$work/engine_scratch"
# shellcheck disable=SC2086
${CC:-cc} $flags "$examples/engine_sampler.c" $(pkg-config --cflags --libs pavi) \
    -o "$work/engine_sampler"

# The decoders' and the engine's headers are installed beside pavi.h.
# shellcheck disable=SC2046 # the flags are words
printf '#include <pavi_decoder.h>\n#include <pavi_engine.h>\n' |
    ${CC:-cc} -x c -fsyntax-only -Wall -Wextra -Wpedantic -Werror $(pkg-config --cflags pavi) -
# The headers' version is the library's and the pkg-config file's.
# shellcheck disable=SC2046,SC2086 # the flags are words
printf '#include <pavi.h>\n#include <stdio.h>\n#include <string.h>\n
int main(void) { puts(PV_version()); return strcmp(PV_version(), PAVI_VERSION_STRING) != 0; }\n' |
    ${CC:-cc} -x c $flags - $(pkg-config --cflags --libs pavi) -o "$work/version"
version=$("$work/version") || { echo "PV_version() says $version, pavi.h otherwise" >&2; exit 1; }
[ "$version" = "$(pkg-config --modversion pavi)" ] || {
    echo "PV_version() says $version, pkg-config $(pkg-config --modversion pavi)" >&2
    exit 1
}
echo "version $version"

echo "-- find_package"
cmake -S "$examples" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_COMPILER="${CC:-cc}" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
# The package gives the headers' folder, once, and the headers' version.
mkdir "$work/cmake-query"
cat >"$work/cmake-query/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.16)
project(query LANGUAGES C)
find_package(pavi $version EXACT REQUIRED)
get_target_property(directories pavi::pavi INTERFACE_INCLUDE_DIRECTORIES)
message(STATUS "include: \${directories}")
EOF
directories=$(cmake -S "$work/cmake-query" -B "$work/cmake-query/build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="${CC:-cc}" | sed -n 's/^-- include: //p')
[ "$directories" = "$prefix/include/pavi" ] || {
    echo "pavi::pavi includes \"$directories\", not $prefix/include/pavi" >&2
    exit 1
}

echo "-- playing"
export ALSA_CONFIG_PATH="$examples/../demo/alsa-capture.conf"
sox -n -r 22050 -c 1 -b 16 "$work/beep.wav" synth 0.5 sine 660
sox -n -r 44100 -c 2 -b 16 "$work/beep.flac" synth 0.5 sine 440
# At least this many frames must reach the device: the length of each sound.
check_capture() {
    frames=$("$prefix/bin/pavi" info "$1" | sed -n 's/.* \([0-9]*\) frames.*/\1/p')
    echo "$1: $frames frames"
    [ "$frames" -ge "$2" ] || { echo "expected at least $2 frames" >&2; exit 1; }
}
for build_kind in "$work" "$work/cmake-build"; do
    rm -f "$work/file.wav" "$work/tone.wav" "$work/any.wav"
    PAVI_CAPTURE=$work/file.wav "$build_kind/play_file" "$work/beep.wav"
    check_capture "$work/file.wav" 11025
    PAVI_CAPTURE=$work/tone.wav "$build_kind/tone"
    check_capture "$work/tone.wav" 66150
    PAVI_CAPTURE=$work/any.wav "$build_kind/play_any_file" "$work/beep.flac"
    check_capture "$work/any.wav" 22050
    rm -f "$work/engine_file.wav" "$work/engine_voices.wav"
    PAVI_CAPTURE=$work/engine_file.wav "$build_kind/engine_play_file" "$work/beep.flac"
    check_capture "$work/engine_file.wav" 22050
    PAVI_CAPTURE=$work/engine_voices.wav "$build_kind/engine_many_voices"
    check_capture "$work/engine_voices.wav" 88200
    PAVI_CAPTURE=$work/engine_errors.wav "$build_kind/engine_errors" >"$work/errors.txt"
    grep -q "opening a device by a wrong name: no such audio device" "$work/errors.txt"
    # Offline: half a second at 44.1 kHz backwards at speed 1.5, rendered at 48 kHz.
    rm -f "$work/rendered.wav"
    "$build_kind/engine_render_file" "$work/beep.flac" "$work/rendered.wav" 1.5
    check_capture "$work/rendered.wav" 16000
    # A tape stop and a scratch stopped 3.3 s in; two bars at 120 beats a minute.
    rm -f "$work/scratch.wav" "$work/sampler.wav"
    PAVI_CAPTURE=$work/scratch.wav "$build_kind/engine_scratch" "$work/beep.flac" >/dev/null
    check_capture "$work/scratch.wav" 132300
    PAVI_CAPTURE=$work/sampler.wav "$build_kind/engine_sampler" "$work/beep.wav" "$work/beep.flac"
    check_capture "$work/sampler.wav" 88200
done

echo "-- manual page"
# man looks beside the folders of PATH, as for `man pavi` after an install.
page=$(PATH=$prefix/bin:$PATH MANPATH='' man -w pavi)
case $page in
"$prefix"/*) ;;
*) echo "man finds \"$page\", not the page under $prefix" >&2; exit 1 ;;
esac
# Without MAN_KEEP_STDERR, man drops the formatter's warnings.
MAN_KEEP_STDERR=1 man --warnings -l -P cat "$page" >"$work/pavi.txt" 2>"$work/man-warnings"
if [ -s "$work/man-warnings" ] || ! grep -q '^EXIT STATUS' "$work/pavi.txt"; then
    cat "$work/man-warnings" >&2
    echo "$page does not render cleanly" >&2
    exit 1
fi

echo "-- bash completion"
# offers WORDS LINE: completing the last word of the command line LINE (an
# empty one after a trailing space) offers each of WORDS. bash-completion looks
# under the folders of XDG_DATA_DIRS, by default /usr/local/share:/usr/share.
offers() {
    offered=$(XDG_DATA_DIRS=$prefix/share BASH_COMPLETION_USER_DIR=$work bash -c '
        . /usr/share/bash-completion/bash_completion
        __load_completion pavi || exit 1
        read -ra COMP_WORDS <<<"$1"
        [[ $1 == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$1 COMP_POINT=${#1}
        _pavi pavi "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        echo "${COMPREPLY[*]}"' bash "$2")
    for word in $1; do
        case " $offered " in
        *" $word "*) ;;
        *) echo "completing \"$2\" offers \"$offered\", not $word" >&2; exit 1 ;;
        esac
    done
}
offers "info play tone" "pavi "
# Every option and wave name the program's own help lists.
for command in "" info play tone; do
    # shellcheck disable=SC2086 # no word for the program itself
    offers "$("$prefix/bin/pavi" $command --help | grep -o -- '--[a-z][a-z-]*' | sort -u)" \
        "pavi${command:+ $command} --"
done
offers "$("$prefix/bin/pavi" tone --help | sed -n 's/.*--wave[^{]*{\([^}]*\)}.*/\1/p' | tr , ' ')" \
    "pavi tone --wave "
offers "triangle" "pavi tone --wave tr"
offers "--speed --start" "pavi play --s"
offers "$work/beep.wav" "pavi info $work/be"
echo "installed examples ok"
