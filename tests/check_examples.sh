#!/bin/sh
# The README's example and the programs in examples/ compile without a
# warning as C11 under -Wall -Wextra -pedantic, with gcc and with clang.
#   check_examples.sh SOURCE_DIR
set -eu

source=$1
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
