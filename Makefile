# make test: installs what is missing, builds everything and runs the whole suite (plain build with
#            g++, AddressSanitizer + UndefinedBehaviorSanitizer build with clang, ThreadSanitizer
#            run of the threaded tests).
# make test-cross: the driver against mingw-w64's Windows headers, linked as PE DLLs for 32-bit x86
#            (mingw-w64) and ARM (clang), with their export and import tables checked
#            (scripts/test-cross.sh says what each step does).
# make demo: runs the end-to-end demonstration.
.PHONY: all test demo deps deps-cross build test-plain test-asan test-tsan test-cross clean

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

deps-cross:
	@scripts/install-deps.sh scripts/debian-packages-cross

test-cross: deps-cross
	scripts/test-cross.sh

demo: build
	scripts/demo.sh

clean:
	rm -rf build build-asan build-tsan build-win32 build-winarm
