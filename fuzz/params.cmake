# libFuzzer target over request targets, the router, parameter decoding and multipart bodies.
add_executable(params_fuzz ${CMAKE_CURRENT_LIST_DIR}/params_fuzz.cc
  ${CMAKE_SOURCE_DIR}/src/http/multipart.cc
  ${CMAKE_SOURCE_DIR}/src/http/params.cc
  ${CMAKE_SOURCE_DIR}/src/http/request_body.cc
  ${CMAKE_SOURCE_DIR}/src/http/request_params.cc
  ${CMAKE_SOURCE_DIR}/src/http/router.cc
  ${CMAKE_SOURCE_DIR}/src/http/target.cc)
target_compile_options(params_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(params_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
