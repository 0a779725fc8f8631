#!/bin/sh
# The README's example and the programs in examples/ compile without a
# warning as C11 under -Wall -Wextra -pedantic, with gcc and with clang. Given
# a build folder too, each is built with the README's pkg-config line for it
# (the example's for beep.c, the examples' for each of them) against that
# build's pavi-uninstalled.pc.
#   check_examples.sh SOURCE_DIR [BUILD_DIR]
set -eu

source=$1
build=${2:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/pavi-examples-XXXXXX")
trap 'rm -rf "$work"' EXIT
# The README's first C block.
awk '/^```c$/ { inside = 1; next } /^```$/ && inside { exit } inside' \
    "$source/README.md" >"$work/readme.c"
[ -s "$work/readme.c" ] || { echo "no C example in the README" >&2; exit 1; }

for compiler in gcc clang; do
    for program in "$work/readme.c" "$source"/examples/*.c; do
        "$compiler" -std=c11 -Wall -Wextra -pedantic -Werror -I"$source/src/headers" \
            -c "$program" -o "$work/program.o"
    done
    echo "$compiler: clean"
done

[ -n "$build" ] || exit 0
# The README's command lines, the file names in them made the program's.
beep_line=$(grep -m1 '^cc beep\.c .*pkg-config --cflags --libs pavi' "$source/README.md")
examples_line=$(grep -m1 '^cc tone\.c .*pkg-config --cflags --libs pavi' "$source/README.md")
[ -n "$beep_line" ] && [ -n "$examples_line" ] || { echo "no cc line in the README" >&2; exit 1; }
cd "$work"
cp readme.c beep.c
PKG_CONFIG_PATH=$build sh -c "$beep_line"
for program in "$source"/examples/*.c; do
    name=$(basename "$program" .c)
    cp "$program" tone.c
    PKG_CONFIG_PATH=$build sh -c "$examples_line" || { echo "$name: the README's line fails" >&2; exit 1; }
done
echo "the README's pkg-config lines build beep.c and every example"
