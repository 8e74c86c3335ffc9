# make test: installs what is missing, builds everything and runs the whole suite (plain build with
#            g++, AddressSanitizer + UndefinedBehaviorSanitizer build with clang, ThreadSanitizer
#            run of the threaded tests).
# make test-cross: the whole project built for 32-bit x86 and ARM Linux with its suite run under
#            qemu-user; the driver against mingw-w64's Windows headers, linked as PE DLLs for 32-bit x86
#            (mingw-w64) and ARM (clang), with their export and import tables checked
#            (scripts/test-cross.sh says what each step does).
# make demo: runs the end-to-end demonstration.
# make bench: builds the exchange benchmark alone (optimised) and prints its table, pinned to one
#             processor (BENCH_CPU=n picks which).
# make fuzz: builds the libFuzzer targets (clang, ASan + UBSan) in build-fuzz and runs each for
#            FUZZ_SECONDS (default 60), printing executions, executions per second and coverage.
# make fuzz-cost: the processor and wall time of one run of each device-level fuzz target, under
#            ASan + UBSan and with coverage only (build-fuzz-cost), pinned to one processor.
# make deb: the pcsc-lite IFD handler as a Debian package (dpkg-deb), in build/package: the handler
#           in pcscd's serial-driver folder, a hot-plug bundle with the models' USB identifiers,
#           the emulated platform and the nineteen drivers.
# make soak: the fault soak over SOAK_APDUS APDUs (default 100000); SOAK_SEED replays a run.
.PHONY: all test demo demo-deps bench deps deps-cross build test-plain test-asan test-tsan test-cross clean fuzz fuzz-cost soak deb

JOBS ?= 2

# The suite's builds keep line tables only (-g1): what stack traces and the sanitizers' reports
# read; full debug information makes every object several times larger and each compile and link
# slower. The sanitizer builds (Debug: assertions on) stay at -O0: at -O1 the instrumented platform
# and simulated hardware take about 1.5 times as long to compile, more than the suite, which
# mostly waits, gains in run time. Test code is at -O0 there and at -Og in the plain build
# (TEST_CODE_OPTIONS, cmake/LayerTests.cmake).
PLAIN_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO='-O2 -g1 -DNDEBUG' \
              -DCMAKE_C_FLAGS_RELWITHDEBINFO='-O2 -g1 -DNDEBUG'
CONFIGURE_PLAIN = cmake -S . -B build -G Ninja $(PLAIN_FLAGS) -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc
SANITIZER_FLAGS = -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1
# The libFuzzer builds; add -B <folder>.
CONFIGURE_FUZZ = cmake -S . -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang

all: build

deps:
	@scripts/install-deps.sh
	-@tests/peer/pcsc-stack.sh install

demo-deps:
	@scripts/install-deps.sh demo

build: deps
	$(CONFIGURE_PLAIN)
	cmake --build build

test-plain: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B build-asan -G Ninja $(SANITIZER_FLAGS) -DSANITIZE=address -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
	cmake --build build-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure -j $(JOBS) -LE no_sanitizer

test-tsan: deps
	cmake -S . -B build-tsan -G Ninja $(SANITIZER_FLAGS) -DSANITIZE=thread -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
	cmake --build build-tsan --target threaded_tests
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -L threaded

test: test-plain test-asan test-tsan

FUZZ_SECONDS ?= 60
SOAK_APDUS ?= 100000
SOAK_THREADS ?= 4
SOAK_SEED ?=
SOAK_LATE_ANSWERS ?= 1

fuzz: deps
	$(CONFIGURE_FUZZ) -B build-fuzz
	cmake --build build-fuzz --target fuzz_targets
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz.sh

fuzz-cost: deps
	$(CONFIGURE_FUZZ) -B build-fuzz
	$(CONFIGURE_FUZZ) -B build-fuzz-cost -DFUZZ_SANITIZERS=OFF
	cmake --build build-fuzz --target fuzz_targets
	cmake --build build-fuzz-cost --target fuzz_targets
	scripts/fuzz-cost.sh

soak: build
	cmake --build build --target fault_soak
	build/soak/fault_soak --apdus $(SOAK_APDUS) --threads $(SOAK_THREADS) --late-answers $(SOAK_LATE_ANSWERS) $(if $(SOAK_SEED),--seed $(SOAK_SEED))

deb: build
	scripts/build-deb.sh build build/package

deps-cross:
	@scripts/install-deps.sh scripts/debian-packages-cross

test-cross: deps-cross
	scripts/test-cross.sh

demo: demo-deps
	$(CONFIGURE_PLAIN) > /dev/null
	scripts/demo.sh

bench: deps
	$(CONFIGURE_PLAIN)
	cmake --build build --target exchange_benchmark
	build/bin/exchange_benchmark

clean:
	rm -rf build build-asan build-tsan build-fuzz build-fuzz-cost build-win32 build-winarm build-i386 build-armhf
