#!/bin/sh
# Valgrind's memcheck over the tests labelled `fast` in a plain build: each
# binary that holds them is run whole (a binary's tests share its labels).
# Any error fails, in the test process and in the children it forks.
#   tests/memcheck.sh [BUILD_DIR]        BUILD_DIR defaults to build-test
set -eu
build=$(cd "${1:-build-test}" && pwd)
# PortAudio over a libjack without a server, as under CTest: see testing/no_jack.c.
export LD_LIBRARY_PATH="$build/testing/no-jack${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
binaries=$(ctest --test-dir "$build" -N -V -L fast |
  sed -n 's/^[0-9]*: Test command: \([^ ]*\).*/\1/p' | sort -u)
[ -n "$binaries" ] || { echo "memcheck.sh: no tests labelled fast in $build"; exit 1; }
for binary in $binaries; do
  echo "== $binary"
  # Without --track-origins, which only says where an uninitialised value came
  # from (rerun with it to find out) and doubles the time.
  valgrind --quiet --error-exitcode=1 "$binary" --gtest_brief=1
done
