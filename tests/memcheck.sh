#!/bin/sh
# Valgrind's memcheck over the tests labelled `fast` in a plain build, but the
# sweeps (labelled `sweep`, see tests/CMakeLists.txt): each
# binary that holds them is run whole (a binary's tests share its labels),
# JOBS binaries at once (valgrind runs a process on one core at a time). Any
# error fails, in the test process and in the children it forks; the output of
# each binary that failed is printed.
#   tests/memcheck.sh [BUILD_DIR]        BUILD_DIR defaults to build-test
set -eu
build=$(cd "${1:-build-test}" && pwd)
jobs=${JOBS:-$(nproc)}
# PortAudio over a libjack without a server, as under CTest: see testing/no_jack.c.
export LD_LIBRARY_PATH="$build/testing/no-jack${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
# The longest first, by their tests' times in the build's last CTest run
# (none without one), so that no long one starts last.
costs=$build/Testing/Temporary/CTestCostData.txt
binaries=$(ctest --test-dir "$build" -N -V -L fast -LE sweep | awk -v costs="$costs" '
  BEGIN { while ((getline line < costs) > 0) { n = split(line, f, " "); cost[f[1]] = f[n] } }
  /^[0-9]+: Test command:/ { binary = $4; sum[binary] += 0 }
  / Test +#[0-9]+: / { sum[binary] += cost[$3] }
  END { for (b in sum) print sum[b], b }' | sort -rn | cut -d' ' -f2)
[ -n "$binaries" ] || { echo "memcheck.sh: no tests labelled fast in $build"; exit 1; }
logs=$build/memcheck
rm -rf "$logs" && mkdir -p "$logs"
# Without --track-origins, which only says where an uninitialised value came
# from (rerun with it to find out) and doubles the time.
echo "$binaries" | xargs -P "$jobs" -I{} sh -c '
  log=$1/$(basename "$2").log
  if valgrind --quiet --error-exitcode=1 "$2" --gtest_brief=1 >"$log" 2>&1; then
    echo "passed: $2"
  else
    echo "FAILED: $2"; cat "$log"; exit 1
  fi' sh "$logs" {}
