# 32-bit ARM (Thumb-2) Windows with Debian's clang, lld and llvm-dlltool, against mingw-w64's headers
# (Debian has no ARM mingw-w64 sysroot: the headers are architecture-neutral, and the C++ headers
# the driver uses are borrowed from the i686 mingw-w64 compiler). Only the driver DLLs are built
# with it: there is no C or C++ runtime library for this target.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET armv7-w64-windows-gnu)
set(CMAKE_CXX_COMPILER_TARGET armv7-w64-windows-gnu)
set(CMAKE_DLLTOOL llvm-dlltool)
set(DLLTOOL_MACHINE -m arm)
set(DRIVER_ENTRY DllMain)
set(DRIVER_RUNTIME "")
file(GLOB _mingw_cxx LIST_DIRECTORIES true /usr/lib/gcc/i686-w64-mingw32/*-win32/include/c++)
list(GET _mingw_cxx 0 _mingw_cxx)
set(CMAKE_CXX_FLAGS_INIT "-isystem ${_mingw_cxx} -isystem ${_mingw_cxx}/i686-w64-mingw32 -isystem /usr/share/mingw-w64/include")
set(CMAKE_C_FLAGS_INIT "-isystem /usr/share/mingw-w64/include")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld")
# The compiler check links a program, which needs a C runtime this target does not have.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
