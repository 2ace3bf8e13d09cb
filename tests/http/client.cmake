add_library(scopegate_http_client_test_support
  ${CMAKE_CURRENT_LIST_DIR}/client_stand_in.cc
  ${CMAKE_CURRENT_LIST_DIR}/client_test_pki.cc)
target_link_libraries(scopegate_http_client_test_support PUBLIC
  scopegate_http_client OpenSSL::SSL OpenSSL::Crypto Boost::headers Threads::Threads)

add_executable(client_test
  ${CMAKE_CURRENT_LIST_DIR}/client_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/client_tls_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/client_proxy_test.cc)
target_link_libraries(client_test PRIVATE
  scopegate_http_client_test_support scopegate_http_client ZLIB::ZLIB GTest::gtest_main)
target_compile_options(client_test PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
target_compile_options(scopegate_http_client_test_support PRIVATE
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
gtest_discover_tests(client_test DISCOVERY_TIMEOUT 60)
