add_executable(http_router_test
  ${CMAKE_CURRENT_LIST_DIR}/router_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/params_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/multipart_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/request_body_test.cc)
target_link_libraries(http_router_test PRIVATE scopegate_http_router GTest::gtest_main GTest::gmock)
gtest_discover_tests(http_router_test)
