add_library(scopegate_http_server
  ${CMAKE_CURRENT_LIST_DIR}/connection.cc
  ${CMAKE_CURRENT_LIST_DIR}/listener.cc
  ${CMAKE_CURRENT_LIST_DIR}/request_parser.cc
  ${CMAKE_CURRENT_LIST_DIR}/server.cc)
target_link_libraries(scopegate_http_server PUBLIC scopegate_http_router Boost::headers Threads::Threads)
