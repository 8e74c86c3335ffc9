# 32-bit ARM Linux (hard float) with Debian's cross compiler (package g++-arm-linux-gnueabihf) and
# pcsc-lite for armhf from Debian's armhf architecture (libpcsclite-dev:armhf). The programs run
# under qemu-arm (qemu-user) with the C and C++ runtimes of that architecture (libc6:armhf,
# libstdc++6:armhf): taking the cross compiler's folder as qemu's prefix (-L) would pair its dynamic
# loader with the armhf C library, another glibc build, and threaded programs crash.
# cmake/LinuxCross.cmake adds GoogleTest built from Debian's source.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# The notes that the argument passing of some types changed in GCC 7.1 concern old objects only.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
