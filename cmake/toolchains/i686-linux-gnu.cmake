# 32-bit x86 Linux with Debian's g++-12 -m32 (package g++-12-multilib) and pcsc-lite for i386 from
# Debian's i386 architecture (libpcsclite-dev:i386). The programs run under qemu-i386 (qemu-user).
# cmake/LinuxCross.cmake adds what such a build needs beyond this: GoogleTest built from Debian's
# source and the kernel headers' asm folder.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc-12)
set(CMAKE_CXX_COMPILER g++-12)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386)
# Without gcc-multilib (which conflicts with the ARM cross compiler) nothing puts the kernel's asm
# headers where -m32 looks; the x86-64 ones serve both word sizes.
set(LINUX_CROSS_ASM_HEADERS /usr/include/x86_64-linux-gnu/asm)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
