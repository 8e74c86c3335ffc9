#!/usr/bin/env bash
# The cross builds of `make test-cross`:
#  build-i386    the whole project for 32-bit x86 Linux (g++-12 -m32), and the whole suite run under
#                qemu-i386;
#  build-armhf   the same for 32-bit ARM Linux (arm-linux-gnueabihf-g++), run under qemu-arm;
#  build-win32   every driver source against mingw-w64's Windows headers as a Unicode program for
#                32-bit x86, the 19 drivers linked as PE DLLs against import libraries of the
#                device's system libraries as Windows CE 7 modules, and their headers, export and
#                import tables checked;
#  build-winarm  the same for 32-bit ARM (Thumb-2) with clang, lld and llvm-dlltool, the CE header
#                fields lld cannot write set after the link.
# The Linux cross builds are lean: optimised without debug information (-O2: g++ 12's -O3 gives
# false "may be used uninitialized" warnings on std::optional members). Each step prints its time.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-2}
TIMEFORMAT="    %R s elapsed, %U s user, %S s system"
step() {
  echo "== $*"
  time "$@"
}
linux() {
  local folder=$1 toolchain=$2
  cmake -S . -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$toolchain.cmake"
  step cmake --build "$folder" -j "$JOBS"
  step ctest --test-dir "$folder" --output-on-failure -j "$JOBS"
}
windows() {
  local folder=$1 toolchain=$2
  cmake -S cross/windows -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$toolchain.cmake"
  step cmake --build "$folder" -j "$JOBS"
  step ctest --test-dir "$folder" --output-on-failure -j "$JOBS"
}
linux build-i386 i686-linux-gnu
linux build-armhf arm-linux-gnueabihf
windows build-win32 i686-w64-mingw32
windows build-winarm armv7-w64-mingw32-clang
