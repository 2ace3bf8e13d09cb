# libFuzzer target over the command line: argument lists, argument files, usage layout.
# The logger is left out: clang 14 with libstdc++ 12 has no std::source_location.
file(GLOB cmdline_fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/frame/*.cc)
list(REMOVE_ITEM cmdline_fuzz_sources ${CMAKE_SOURCE_DIR}/src/frame/logger.cc)
list(APPEND cmdline_fuzz_sources ${CMAKE_SOURCE_DIR}/src/common/utf8.cc)
add_executable(cmdline_fuzz ${CMAKE_CURRENT_LIST_DIR}/cmdline_fuzz.cc ${cmdline_fuzz_sources})
target_compile_options(cmdline_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(cmdline_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(cmdline_fuzz PRIVATE PkgConfig::UTF8PROC)
