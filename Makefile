# Thin wrapper over CMake: each target installs the Debian packages it lacks.
#   make run    set up, build and install the library and pavi, and play the demo
#   make test   set up, then check the format, build and pass the tests: plain, the Debian
#               packages, under ASan/UBSan with LeakSanitizer's verdict on the leak and
#               stress tests, under ThreadSanitizer, a minute of fuzzing, and valgrind
#               over the fast tests
#   make bench  the benchmarks (not part of the tests)
#   make deb    the Debian packages libpavi0, libpavi-dev and pavi, in build-deb/
#   make uninstall  removes what make install put under PREFIX

BUILD    ?= build
PREFIX   ?= /usr/local
JOBS     ?= $(shell nproc)
# Tests at once: one more than the cores, as a real-time test mostly waits on
# its device while the others compute.
TEST_JOBS = $(shell echo $$(($(JOBS) + 1)))
SUDO     := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
# To build, install and run the library and pavi (sox makes the demo's sound);
# and, beside those, to build and run the tests, fuzzers and benchmarks and to
# build and check the Debian packages.
PACKAGES      := cmake make g++ pkg-config portaudio19-dev libcli11-dev libsndfile1-dev libmpg123-dev libvorbis-dev \
                 librubberband-dev libavformat-dev libavcodec-dev libavutil-dev libswresample-dev \
                 libasound2-dev scdoc bash-completion sox python3-cffi python3-numpy
TEST_PACKAGES := $(PACKAGES) clang libclang-rt-14-dev clang-format libgtest-dev flac opus-tools ffmpeg \
                 lame libopenal-dev valgrind man-db debhelper dpkg-dev lintian jq procps \
                 pulseaudio pulseaudio-utils libasound2-plugins python3-pytest dh-python \
                 pybuild-plugin-pyproject python3-all flit

CMAKE_FLAGS ?=
UBSAN_ENV   := UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The test builds carry line tables only (-g1), all that valgrind's and the
# sanitizers' reports use, for a good part of the compile time that full
# debug information takes.
PLAIN       := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO='-O2 -g1 -DNDEBUG' \
               -DCMAKE_CXX_FLAGS_RELWITHDEBINFO='-O2 -g1 -DNDEBUG'
# The sanitizer stages' builds, optimised as the sanitizers advise (-O1), which
# runs their tests a few times faster than -O0.
SANITIZED   := -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG='-g1 -O1' -DCMAKE_CXX_FLAGS_DEBUG='-g1 -O1' \
               -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
# The sanitizer stages' own configuration: suppressions for third-party libraries
# that PortAudio loads (JACK's, which other audio software on the machine can
# bring into play), explained in the files, so that what the stages report is Pavi's.
LSAN_ENV    := LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/lsan.supp:print_suppressions=0
TSAN_SUPP   := suppressions=$(CURDIR)/tests/sanitizers/tsan.supp

.PHONY: deps test-deps build run install uninstall test test-format test-plain test-deb test-asan \
        test-tsan test-fuzz test-valgrind bench-build bench deb clean

# Installs those of $(1) that are missing.
install_missing = @missing=$$(for p in $(1); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  $(SUDO) apt-get update -q && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -q $$missing; \
	fi

deps:
	$(call install_missing,$(PACKAGES))

test-deps:
	$(call install_missing,$(TEST_PACKAGES))

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DPAVI_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

install: build
	$(SUDO) cmake --install $(BUILD) --prefix $(PREFIX)
	$(SUDO) cmake --install $(BUILD) --prefix $(PREFIX) --component python
	$(SUDO) ldconfig

# Removes the files that an install of this build puts under PREFIX (listed by
# installing it into a scratch folder), and the folders of Pavi's own.
uninstall: build
	rm -rf $(BUILD)/staged && DESTDIR=$(CURDIR)/$(BUILD)/staged cmake --install $(BUILD) --prefix $(PREFIX) >/dev/null
	DESTDIR=$(CURDIR)/$(BUILD)/staged cmake --install $(BUILD) --prefix $(PREFIX) --component python >/dev/null
	cd $(BUILD)/staged && find . ! -type d | sed 's|^\.||' | xargs $(SUDO) rm -fv
	cd $(BUILD)/staged && find . -path '*-packages/pavi' | sed 's|^\.||;s|$$|/__pycache__|' | xargs -r $(SUDO) rm -rf
	cd $(BUILD)/staged && find . -depth -type d -name pavi | sed 's|^\.||' | xargs -r $(SUDO) rmdir -v
	$(SUDO) ldconfig

run: install
	PAVI=$(PREFIX)/bin/pavi sh demo/demo.sh

test: test-format test-plain test-deb test-asan test-tsan test-fuzz test-valgrind

# Every tracked C and C++ source as .clang-format has it.
test-format: test-deps
	git ls-files '*.c' '*.h' '*.cpp' | xargs clang-format --dry-run -Werror

# The benchmarks are built here too, so that they keep building; `make bench` runs them.
test-plain: test-deps
	cmake -S . -B build-test $(PLAIN) -DPAVI_BUILD_BENCH=ON
	cmake --build build-test -j $(JOBS)
	cd build-test && ctest -j $(TEST_JOBS) --output-on-failure

# The Debian packages: lintian, and an unpacked install checked like a CMake one. The
# package build's own run of the fast tests is left out: test-plain has run them all.
test-deb: test-deps
	$(MAKE) deb DEB_BUILD_OPTIONS=nocheck
	tests/check_deb.sh build-deb

# Address and undefined-behaviour sanitizers over the suite but pavi's pause and seek as
# heard in real time; any report fails. Those hold pavi to a few milliseconds of real
# time (a seek within a fade of the frame heard), which a sanitized build on two busy
# cores does not always keep: the plain stage runs them. LeakSanitizer gives its verdict
# on the leak test and the stress scenarios, checked at their exit.
REALTIME_KEYS := RealtimeKeys\.
ASAN_RUN      := $(UBSAN_ENV) $(LSAN_ENV) ctest -j $(TEST_JOBS) --output-on-failure -E '$(REALTIME_KEYS)'
test-asan: test-deps
	cmake -S . -B build-asan $(SANITIZED) -DPAVI_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 $(ASAN_RUN) -LE 'leaks|stress'
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 $(ASAN_RUN) -L 'leaks|stress'

# ThreadSanitizer over every test but the long ones past 2^24 frames and the real-time
# ones (it reports races inside libpulse, which is not instrumented, and the capture
# tests run the same library code); the plain and AddressSanitizer stages run them.
# A process that ends with other threads running does not sleep a second first
# (atexit_sleep_ms) for them to race on: the documented player's tests, which leave
# PortAudio's threads running, paid it in each of their processes.
test-tsan: test-deps
	cmake -S . -B build-tsan $(SANITIZED) -DPAVI_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=0:$(TSAN_SUPP) \
	  ctest -j $(TEST_JOBS) --output-on-failure -LE 'long|realtime'

# libFuzzer targets, a fixed number of inputs each from a fixed seed (fuzz/run.sh 600 for a
# longer run).
test-fuzz: test-deps
	fuzz/run.sh

# Valgrind memcheck over the fast tests of the plain build.
test-valgrind: test-plain
	tests/memcheck.sh build-test

# The benchmarks, in a release build of their own.
bench-build: test-deps
	cmake -S . -B build-bench -DPAVI_BUILD_BENCH=ON -DPAVI_BUILD_TESTS=OFF -DPAVI_BUILD_CLI=OFF \
	  -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench -j $(JOBS)

# Loading and the callbacks are measured on all cores, then pinned to two as on a CI machine.
bench: bench-build
	build-bench/bench/load_bench build-bench
	taskset -c 0,1 build-bench/bench/load_bench build-bench
	build-bench/bench/callback_bench
	taskset -c 0,1 build-bench/bench/callback_bench
	build-bench/bench/read_bench build-bench
	build-bench/bench/engine_bench
	taskset -c 0,1 build-bench/bench/engine_bench
	ALSA_CONFIG_PATH=demo/alsa-capture.conf PAVI_CAPTURE=/dev/null build-bench/bench/engine_open_bench
	build-bench/bench/engine_open_bench || true # on the machine's own audio system, if it has a device
	build-bench/bench/stream_bench build-bench
	build-bench/bench/quality_bench
	taskset -c 1 build-bench/bench/mixer_bench
	taskset -c 0,1 build-bench/bench/quality_bench

# What debian/control build-depends on, then dpkg-buildpackage, which runs the
# tests that need no device (DEB_BUILD_OPTIONS=nocheck skips them). It writes
# the packages beside the source, so it builds a copy of the tree in
# build-deb/src and they land in build-deb/. Debian's own python3 comes first on the
# path, before one of /usr/local's or pyenv's.
deb:
	@dpkg-checkbuilddeps 2>/dev/null || { $(SUDO) apt-get update -q && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get build-dep -y -q ./; }
	rm -rf build-deb && mkdir -p build-deb/src
	tar -c --exclude='./build*' --exclude=./.git . | tar -x -C build-deb/src
	cd build-deb/src && PATH=/usr/bin:$$PATH DEB_BUILD_OPTIONS="parallel=$(JOBS) $(DEB_BUILD_OPTIONS)" dpkg-buildpackage -us -uc -b

clean:
	rm -rf build build-test build-asan build-tsan build-fuzz build-bench build-deb
