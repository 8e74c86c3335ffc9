# 32-bit ARM Linux (hard float) with Debian's cross compiler (package g++-arm-linux-gnueabihf) and
# pcsc-lite for armhf from Debian's armhf architecture (libpcsclite-dev:armhf). The programs run
# under qemu-arm (qemu-user), which finds the ARM C and C++ runtimes in the cross compiler's folder.
# cmake/LinuxCross.cmake adds GoogleTest built from Debian's source.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
