# add_layer_tests(<name> LIBRARIES <libraries...> [TESTS <files...>] [THREADED <files...>]
#                 [SUPPORT <files...>])
# Builds the TESTS files of the calling tests folder into <name>_tests (label "<name>") and the
# THREADED files into <name>_threaded_tests (label "<name>_threaded", which `ctest -L threaded`
# matches: the ThreadSanitizer run takes those). SUPPORT files are fixtures linked into both. Every
# program links the shared test support, the emulator's test hooks and GoogleTest.
function(add_layer_tests name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LIBRARIES;TESTS;THREADED;SUPPORT")
  set(programs)
  if(arg_TESTS)
    add_executable(${name}_tests ${arg_TESTS} ${arg_SUPPORT})
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${name})
    list(APPEND programs ${name}_tests)
  endif()
  if(arg_THREADED)
    add_executable(${name}_threaded_tests ${arg_THREADED} ${arg_SUPPORT})
    gtest_discover_tests(${name}_threaded_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${name}_threaded")
    list(APPEND programs ${name}_threaded_tests)
    add_dependencies(threaded_tests ${name}_threaded_tests)
  endif()
  foreach(program ${programs})
    target_link_libraries(${program} PRIVATE test_support ${arg_LIBRARIES} ceplatform_emulator GTest::gtest_main
                                             GTest::gmock)
    target_include_directories(${program} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR})
    compile_as_test_code(${program})
  endforeach()
endfunction()

# Test code is compiled for a quick build: -Og (which keeps gcc's flow warnings), or -O0 in a
# Debug build (the sanitizer builds), and line tables only for the debug information. The code
# under test keeps the build type's flags. TEST_CODE_OPTIONS is what test_support, the owner of
# the precompiled headers, is compiled with; every test program takes the same, so that it can
# use them.
set(TEST_CODE_OPTIONS $<IF:$<CONFIG:Debug>,-O0,-Og> -g1)

# compile_as_test_code(<target>): the test code options and the precompiled GoogleTest headers
# of tests/support.
function(compile_as_test_code target)
  target_compile_options(${target} PRIVATE ${TEST_CODE_OPTIONS})
  target_precompile_headers(${target} REUSE_FROM test_support)
endfunction()
