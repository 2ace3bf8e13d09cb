# Unit tests of access control: documents, credentials, the token cache, the call group.
foreach(name documents credential token_cache call_group)
  add_executable(auth_${name}_test ${CMAKE_CURRENT_LIST_DIR}/${name}_test.cc)
  target_link_libraries(auth_${name}_test PRIVATE scopegate_auth GTest::gtest_main)
  gtest_discover_tests(auth_${name}_test)
endforeach()

# The authentication stage against an in-process stand-in identity service.
add_executable(auth_authenticator_test
  ${CMAKE_CURRENT_LIST_DIR}/authenticator_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/identity_stand_in.cc)
target_link_libraries(auth_authenticator_test PRIVATE scopegate_auth OpenSSL::SSL GTest::gtest_main)
# Replies are written with designated initialisers that name only what a case sets.
target_compile_options(auth_authenticator_test PRIVATE -Wno-missing-field-initializers)
gtest_discover_tests(auth_authenticator_test)
