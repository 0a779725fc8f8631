#!/bin/sh
# Builds the fuzz targets (clang, ASan and UBSan) in build-fuzz, writes the seed
# corpus, and runs every target for SECONDS_PER_TARGET seconds (15 by default).
# Fails on the first crash, sanitizer report, broken check or input that takes
# over 10 s; the input is kept in build-fuzz/artifacts/TARGET-*.
#   fuzz/run.sh          the CI run, about a minute in all
#   fuzz/run.sh 600      a longer local run
set -eu
seconds=${1:-15}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
# Leaks inside the libraries the reader uses, not Pavi's (see the file).
export LSAN_OPTIONS=suppressions=$root/fuzz/lsan.supp

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPAVI_BUILD_FUZZERS=ON -DPAVI_SANITIZE=address,undefined \
  -DPAVI_BUILD_TESTS=OFF -DPAVI_BUILD_CLI=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
"$build/fuzz/make_corpus" "$build/seeds/decoder_fuzzer"
sh "$root/fuzz/read_seeds.sh" "$build/seeds/read_fuzzer"
mkdir -p "$build/artifacts" "$build/logs"

for target in decoder_fuzzer callback_fuzzer playback_fuzzer tone_fuzzer bits_fuzzer read_fuzzer \
  engine_fuzzer; do
  corpus=$build/corpus/$target
  seeds=$build/seeds/$target
  mkdir -p "$corpus" "$seeds"
  dictionary=
  [ "$target" = decoder_fuzzer ] && dictionary=-dict=$root/fuzz/wav.dict
  log=$build/logs/$target.log
  regressions=$root/fuzz/regressions/$target
  if [ -d "$regressions" ]; then
    echo "== $target: inputs that once failed"
    ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "$build/fuzz/$target" "$regressions"/*
  fi
  echo "== $target: $seconds s"
  # New inputs go to the first directory, the corpus kept between runs.
  if ! ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$target-" $dictionary "$corpus" "$seeds" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "$target failed; log in $log"
    exit 1
  fi
  grep -E 'stat::number_of_executed_units|cov:' "$log" | tail -n 2
done
