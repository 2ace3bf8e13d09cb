add_executable(gateway_test
  ${CMAKE_CURRENT_LIST_DIR}/gateway_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/stand_in_server.cc)
target_link_libraries(gateway_test PRIVATE scopegate_gateway GTest::gtest_main ZLIB::ZLIB)
gtest_discover_tests(gateway_test)

add_executable(startup_test ${CMAKE_CURRENT_LIST_DIR}/startup_test.cc)
target_link_libraries(startup_test PRIVATE GTest::gtest_main)
target_compile_definitions(startup_test PRIVATE SCOPEGATE_BINARY="$<TARGET_FILE:scopegate>")
add_dependencies(startup_test scopegate)
gtest_discover_tests(startup_test)

add_executable(common_test ${CMAKE_CURRENT_LIST_DIR}/common_test.cc)
target_link_libraries(common_test PRIVATE scopegate_common GTest::gtest_main)
gtest_discover_tests(common_test)
