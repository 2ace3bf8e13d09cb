add_executable(expression_adjuster_test
  ${CMAKE_CURRENT_LIST_DIR}/expression_adjuster_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/expression_adjuster_property_test.cc
)
target_link_libraries(expression_adjuster_test PRIVATE scopegate_adjust GTest::gtest_main)
gtest_discover_tests(expression_adjuster_test)
