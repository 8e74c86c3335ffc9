#!/usr/bin/env bash
# The cross builds of `make test-cross`:
#  build-win32   every driver source against mingw-w64's Windows headers as a Unicode program for
#                32-bit x86, the 19 drivers linked as PE DLLs against import libraries of the
#                device's system libraries, and their export and import tables checked;
#  build-winarm  the same for 32-bit ARM with clang, lld and llvm-dlltool.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-2}
run() {
  local folder=$1 toolchain=$2
  cmake -S cross/windows -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$toolchain.cmake"
  cmake --build "$folder" -j "$JOBS"
  ctest --test-dir "$folder" --output-on-failure -j "$JOBS"
}
run build-win32 i686-w64-mingw32
run build-winarm armv7-w64-mingw32-clang
