#!/bin/sh
# Valgrind's memcheck over the fast tests of a plain build: the loader's tests
# and the tests that call the stream and tone callbacks directly, but for the
# one that races a thread against the callback: valgrind runs threads one at a
# time, and ThreadSanitizer covers it. Any error fails, in the test process and
# in the children it forks.
#   tests/memcheck.sh [BUILD_DIR]        BUILD_DIR defaults to build-test
set -eu
build=${1:-build-test}
memcheck="valgrind --quiet --error-exitcode=1 --track-origins=yes"
$memcheck "$build/tests/loading_test"
$memcheck "$build/tests/callback_test" --gtest_filter='-Callback.CallerThread*'
$memcheck "$build/tests/callback_model_test"
$memcheck "$build/tests/tone_test" --gtest_filter='Tone/Limits.*:Tone/Ends.*:Tone.EachFrame*:Tone.Generator*'
