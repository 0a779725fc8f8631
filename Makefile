# Thin wrapper over CMake: each target installs the Debian packages it lacks.
#   make run    set up, build, install and play the demo
#   make test   set up, then build and pass the tests: plain, under ASan/UBSan, LeakSanitizer
#               and ThreadSanitizer, a minute of fuzzing, and valgrind over the fast tests
#   make bench  the benchmarks (not part of the tests)

BUILD    ?= build
PREFIX   ?= /usr/local
JOBS     ?= $(shell nproc)
SUDO     := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
PACKAGES := cmake make g++ clang libclang-rt-14-dev pkg-config portaudio19-dev \
            libgtest-dev libsndfile1-dev sox libcli11-dev valgrind

CMAKE_FLAGS ?=
UBSAN_ENV   := UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: deps build run install test test-plain test-asan test-leaks test-tsan test-fuzz \
        test-valgrind bench-build bench clean

deps:
	@missing=$$(for p in $(PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  $(SUDO) apt-get update -q && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -q $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

install: build
	$(SUDO) cmake --install $(BUILD) --prefix $(PREFIX)
	$(SUDO) ldconfig

run: install
	PAVI=$(PREFIX)/bin/pavi sh demo/demo.sh

test: test-plain test-asan test-leaks test-tsan test-fuzz test-valgrind bench-build

test-plain: deps
	cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-test -j $(JOBS)
	cd build-test && ctest -j $(JOBS) --output-on-failure

# Address and undefined-behaviour sanitizers over the whole suite; any report fails.
test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DPAVI_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 $(UBSAN_ENV) \
	  ctest -j $(JOBS) --output-on-failure

# LeakSanitizer's verdict: the leak test, and the stress scenarios checked at their exit.
test-leaks: test-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 $(UBSAN_ENV) \
	  ctest -j $(JOBS) --output-on-failure -L 'leak_test|stress_playback'

# Thread sanitizer over the playback tests (but the slow ones over 2^24 frames).
test-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DPAVI_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest -j $(JOBS) --output-on-failure -L 'callback|capture|player|stress|tone|cli' -E 'long_|installed_examples'

# libFuzzer targets, 15 s each on the seed corpus (fuzz/run.sh 600 for a longer run).
test-fuzz: deps
	fuzz/run.sh

# Valgrind memcheck over the loader and callback tests of the plain build.
test-valgrind: test-plain
	tests/memcheck.sh build-test

# The benchmarks: `make test` only builds them, `make bench` runs them.
bench-build: deps
	cmake -S . -B build-bench -DPAVI_BUILD_BENCH=ON -DPAVI_BUILD_TESTS=OFF -DPAVI_BUILD_CLI=OFF \
	  -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench -j $(JOBS)

# Each benchmark program runs on all cores, then pinned to two as on a CI machine.
bench: bench-build
	build-bench/bench/load_bench build-bench
	taskset -c 0,1 build-bench/bench/load_bench build-bench
	build-bench/bench/callback_bench
	taskset -c 0,1 build-bench/bench/callback_bench

clean:
	rm -rf build build-test build-asan build-tsan build-fuzz build-bench
