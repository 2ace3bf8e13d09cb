add_executable(frame_logging_test
  ${CMAKE_CURRENT_LIST_DIR}/log_level_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/logfmt_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/logger_test.cc)
target_link_libraries(frame_logging_test PRIVATE scopegate_frame GTest::gtest_main)
gtest_discover_tests(frame_logging_test)
