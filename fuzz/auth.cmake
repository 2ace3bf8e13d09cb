# libFuzzer target over the identity document decoders.
add_executable(auth_fuzz ${CMAKE_CURRENT_LIST_DIR}/auth_fuzz.cc
  ${CMAKE_SOURCE_DIR}/src/auth/json_record.cc
  ${CMAKE_SOURCE_DIR}/src/auth/session.cc
  ${CMAKE_SOURCE_DIR}/src/auth/token.cc
  ${CMAKE_SOURCE_DIR}/src/auth/utf8_text.cc
  ${CMAKE_SOURCE_DIR}/src/common/utf8.cc)
target_compile_options(auth_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(auth_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(auth_fuzz PRIVATE Boost::json PkgConfig::UTF8PROC)
