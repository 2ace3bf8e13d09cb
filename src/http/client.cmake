add_library(scopegate_http_client
  ${CMAKE_CURRENT_LIST_DIR}/client.cc
  ${CMAKE_CURRENT_LIST_DIR}/client_answer_parser.cc
  ${CMAKE_CURRENT_LIST_DIR}/client_connection.cc
  ${CMAKE_CURRENT_LIST_DIR}/client_deadline.cc
  ${CMAKE_CURRENT_LIST_DIR}/client_request.cc
  ${CMAKE_CURRENT_LIST_DIR}/connection_pool.cc
  ${CMAKE_CURRENT_LIST_DIR}/gzip.cc
  ${CMAKE_CURRENT_LIST_DIR}/proxy.cc)
target_link_libraries(scopegate_http_client PUBLIC
  Boost::headers Boost::url OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)
# g++ 12 reports Asio's coroutine frame allocator as mismatched new/delete (a false alarm).
target_compile_options(scopegate_http_client PRIVATE
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
