add_library(scopegate_gateway
  ${CMAKE_CURRENT_LIST_DIR}/backend_client.cc
  ${CMAKE_CURRENT_LIST_DIR}/pipeline.cc
  ${CMAKE_CURRENT_LIST_DIR}/scopegate.cc)
target_link_libraries(scopegate_gateway PUBLIC
  scopegate_http_server scopegate_http_router scopegate_http_client scopegate_auth
  scopegate_adjust scopegate_frame scopegate_common Boost::url)
