# What a Linux build for another architecture (cmake/toolchains/i686-linux-gnu.cmake,
# arm-linux-gnueabihf.cmake) needs beyond its toolchain file: Debian ships GoogleTest as a library
# for the machine's own architecture only, so it is built here from Debian's source package
# (googletest, /usr/src/googletest), giving the same GTest:: targets; and, where the toolchain names
# LINUX_CROSS_ASM_HEADERS, a private include folder whose `asm` link points at those kernel headers.
if(LINUX_CROSS_ASM_HEADERS)
  set(asm_folder ${CMAKE_BINARY_DIR}/cross-include)
  file(MAKE_DIRECTORY ${asm_folder})
  file(CREATE_LINK ${LINUX_CROSS_ASM_HEADERS} ${asm_folder}/asm SYMBOLIC)
  include_directories(SYSTEM ${asm_folder})
endif()

set(GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source for cross builds")
if(NOT EXISTS ${GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "cross builds need GoogleTest's source in ${GOOGLETEST_SOURCE} (Debian package googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
# GoogleTest's own code is not held to this project's warning flags.
foreach(library gtest gtest_main gmock gmock_main)
  set_property(TARGET ${library} PROPERTY COMPILE_OPTIONS -w)
endforeach()
