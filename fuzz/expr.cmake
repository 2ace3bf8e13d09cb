# libFuzzer target over the PromQL parser, printer and project scoping.
file(GLOB expr_fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/expr/*.cc)
add_executable(expr_fuzz ${CMAKE_CURRENT_LIST_DIR}/expr_fuzz.cc ${expr_fuzz_sources}
  ${CMAKE_SOURCE_DIR}/src/gateway/expression_adjuster.cc)
target_compile_options(expr_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(expr_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(expr_fuzz PRIVATE PkgConfig::RE2 PkgConfig::UTF8PROC)
