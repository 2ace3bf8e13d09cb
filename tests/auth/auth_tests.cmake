# Unit tests of access control: documents, credentials, the token cache, the call group.
foreach(name documents credential token_cache call_group)
  add_executable(auth_${name}_test ${CMAKE_CURRENT_LIST_DIR}/${name}_test.cc)
  target_link_libraries(auth_${name}_test PRIVATE scopegate_auth GTest::gtest_main)
  gtest_discover_tests(auth_${name}_test)
endforeach()
