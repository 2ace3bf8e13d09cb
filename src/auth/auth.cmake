# Access control: identity documents, credentials, the token cache, the call group and
# the authentication stage.
add_library(scopegate_auth
  ${CMAKE_CURRENT_LIST_DIR}/authenticator.cc
  ${CMAKE_CURRENT_LIST_DIR}/call_group.cc
  ${CMAKE_CURRENT_LIST_DIR}/credential.cc
  ${CMAKE_CURRENT_LIST_DIR}/json_record.cc
  ${CMAKE_CURRENT_LIST_DIR}/session.cc
  ${CMAKE_CURRENT_LIST_DIR}/token.cc
  ${CMAKE_CURRENT_LIST_DIR}/token_cache.cc
  ${CMAKE_CURRENT_LIST_DIR}/utf8_text.cc)
target_link_libraries(scopegate_auth PUBLIC scopegate_http_client scopegate_frame
  scopegate_common Boost::headers Boost::json OpenSSL::Crypto PkgConfig::UTF8PROC
  Threads::Threads)
