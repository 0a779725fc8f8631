#!/bin/sh
# Builds the fuzz targets (clang, ASan and UBSan) in build-fuzz, writes the seed
# corpus, replays the inputs in fuzz/regressions/TARGET/, and runs every target:
# without an argument (CI) for a fixed number of inputs from seed 1, a few
# seconds each, so that a tree is fuzzed with the same inputs on every machine
# and run; with SECONDS_PER_TARGET for that long. Fails on a crash,
# sanitizer report, broken check or input that takes over 10 s (JOBS targets
# run at once, each on a core; every one runs to its end), naming the
# input it kept (build-fuzz/artifacts/TARGET-*) and printing it in base64, so
# that a failure in CI can be taken into fuzz/regressions/TARGET/ from the log.
#   fuzz/run.sh          the CI run, under a minute in all
#   fuzz/run.sh 600      a longer local run
# FUZZ_SEED=N sets libFuzzer's seed (by default 1 for the CI run, else one of
# its own each run); FUZZ_CORPUS=DIR keeps the grown corpora there instead of
# build-fuzz/corpus (the CI run starts from a fresh one).
set -eu
seconds=${1:-}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
# Leaks inside the libraries the reader uses, not Pavi's (see the file).
export LSAN_OPTIONS=suppressions=$root/fuzz/lsan.supp
corpora=${FUZZ_CORPUS:-$build/corpus}
seed=${FUZZ_SEED:+-seed=$FUZZ_SEED}
if [ -z "$seconds" ]; then
  seed=-seed=${FUZZ_SEED:-1}
  [ -n "${FUZZ_CORPUS:-}" ] || { corpora=$build/ci-corpus; rm -rf "$corpora"; }
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO='-O2 -g1 -DNDEBUG' -DCMAKE_CXX_FLAGS_RELWITHDEBINFO='-O2 -g1 -DNDEBUG' \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPAVI_BUILD_FUZZERS=ON -DPAVI_SANITIZE=address,undefined \
  -DPAVI_BUILD_TESTS=OFF -DPAVI_BUILD_CLI=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}"
"$build/fuzz/make_corpus" "$build/seeds/decoder_fuzzer"
sh "$root/fuzz/make_reader_corpus.sh" "$build/seeds/read_fuzzer"
mkdir -p "$build/artifacts" "$build/logs"

# One target: the inputs that once failed, then the run. What it says goes to
# $build/logs/TARGET.report, printed whole when it is done; returns 1 on a failure.
fuzz_target() {
  target=$1
  corpus=$corpora/$target
  seeds=$build/seeds/$target
  mkdir -p "$corpus" "$seeds"
  dictionary=
  [ "$target" = decoder_fuzzer ] && dictionary=-dict=$root/fuzz/wav.dict
  log=$build/logs/$target.log
  report=$build/logs/$target.report
  : >"$report"
  regressions=$root/fuzz/regressions/$target
  if [ -d "$regressions" ]; then
    echo "== $target: inputs that once failed" >>"$report"
    ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "$build/fuzz/$target" "$regressions"/* >>"$report" 2>&1 || return 1
  fi
  if [ -n "$seconds" ]; then
    length="-max_total_time=$seconds"
  else
    # About five seconds each on a CI machine; the time bound only stops a machine far slower.
    case $target in
    callback_fuzzer | tone_fuzzer) runs=400000 ;;
    decoder_fuzzer) runs=40000 ;;
    playback_fuzzer) runs=20000 ;;
    *) runs=10000 ;;
    esac
    length="-runs=$runs -max_total_time=120"
  fi
  echo "== $target: $length" >>"$report"
  # New inputs go to the first directory, the corpus kept between runs.
  rm -f "$build/artifacts/$target-"*
  if ! ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/fuzz/$target" $length -timeout=10 -print_final_stats=1 $seed \
      -artifact_prefix="$build/artifacts/$target-" $dictionary "$corpus" "$seeds" >"$log" 2>&1; then
    {
      tail -n 60 "$log"
      for input in "$build/artifacts/$target-"*; do
        [ -f "$input" ] || continue
        echo "== $target failed on a new input, saved as $input; in base64:"
        base64 "$input"
        echo "== once mended: cp $input $root/fuzz/regressions/$target/"
      done
      echo "$target failed; log in $log"
    } >>"$report"
    return 1
  fi
  grep -E 'stat::number_of_executed_units|cov:' "$log" | tail -n 2 >>"$report"
}

# Each target runs on one core: JOBS lanes of them at once, each lane taking
# every JOBS-th target in turn.
targets="decoder_fuzzer callback_fuzzer playback_fuzzer tone_fuzzer bits_fuzzer read_fuzzer
  engine_fuzzer playlist_fuzzer"
lanes=${JOBS:-$(nproc)}
lane=0
pids=
while [ "$lane" -lt "$lanes" ]; do
  (
    failed=0
    index=0
    for target in $targets; do
      if [ $((index % lanes)) -eq "$lane" ]; then
        fuzz_target "$target" || failed=1
        # Printed by the shell: cat, copying from a file into a file, lost a
        # lane's report beside the other lanes' writes to the same output file.
        printf '%s\n' "$(cat "$build/logs/$target.report")"
      fi
      index=$((index + 1))
    done
    exit "$failed"
  ) &
  pids="$pids $!"
  lane=$((lane + 1))
done
failed=0
for pid in $pids; do
  wait "$pid" || failed=1
done
exit "$failed"
