# cardprobe_add_executable(<name> INCLUDE_DIRS <dirs...> LIBRARIES <libs...> [DEFINITIONS <defs...>])
#
# Builds cardprobe against one PC/SC implementation: <INCLUDE_DIRS> hold its <winscard.h>,
# <LIBRARIES> are what a program links to call it, and <DEFINITIONS> select the text width
# (UNICODE for the wide build of a device; on a host whose wchar_t is not 16 bits the tool then
# brings its own wide console calls and a main that hands the arguments to its wide entry, see
# wide_console.h). Makes two targets:
#   <name>_script  static library: the command script reader (parsing, pattern matching, byte dump,
#                  replay). It compiles against the PC/SC header only and leaves the PC/SC library
#                  to whoever links it, so that tests can put their own SCardTransmit behind it.
#   <name>         the program, linked with the PC/SC library.
function(cardprobe_add_executable name)
  cmake_parse_arguments(PARSE_ARGV 1 PROBE "" "" "INCLUDE_DIRS;LIBRARIES;DEFINITIONS")
  set(src ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  add_library(${name}_script STATIC
    ${src}/byte_dump.cpp
    ${src}/hex_line.cpp
    ${src}/expected_response.cpp
    ${src}/script_replay.cpp
    ${src}/wide_console.cpp)
  target_include_directories(${name}_script PUBLIC ${src} ${PROBE_INCLUDE_DIRS})
  target_compile_definitions(${name}_script PUBLIC ${PROBE_DEFINITIONS})
  add_executable(${name}
    ${src}/cardprobe_main.cpp
    ${src}/reader_list.cpp
    ${src}/console_input.cpp
    ${src}/card_session.cpp
    ${src}/card_watch.cpp
    ${src}/probe_memory.cpp
    ${src}/wide_entry.cpp)
  target_link_libraries(${name} PRIVATE ${name}_script ${PROBE_LIBRARIES})
endfunction()
