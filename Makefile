# make test: installs what is missing, builds everything and runs the whole suite (plain build with
#            g++, AddressSanitizer + UndefinedBehaviorSanitizer build with clang, ThreadSanitizer
#            run of the threaded tests).
# make demo: runs the end-to-end demonstration.
# make bench: builds the exchange benchmark alone (optimised) and prints its table, pinned to one
#             processor (BENCH_CPU=n picks which).
.PHONY: all test demo bench deps build test-plain test-asan test-tsan clean

JOBS ?= 2

all: build

deps:
	@scripts/install-deps.sh
	-@tests/peer/pcsc-stack.sh install

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc
	cmake --build build

test-plain: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
	cmake --build build-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure -j $(JOBS) -LE no_sanitizer

test-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
	cmake --build build-tsan
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -L threaded

test: test-plain test-asan test-tsan

demo: build
	scripts/demo.sh

bench: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc
	cmake --build build --target exchange_benchmark
	build/bin/exchange_benchmark

clean:
	rm -rf build build-asan build-tsan
