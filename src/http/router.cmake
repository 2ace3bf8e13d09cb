# The synchronous pieces of the HTTP face: request targets, the path router, request
# parameters (query string, form and multipart bodies) and the forwarded encoding.
add_library(scopegate_http_router
  ${CMAKE_CURRENT_LIST_DIR}/multipart.cc
  ${CMAKE_CURRENT_LIST_DIR}/params.cc
  ${CMAKE_CURRENT_LIST_DIR}/request_body.cc
  ${CMAKE_CURRENT_LIST_DIR}/request_params.cc
  ${CMAKE_CURRENT_LIST_DIR}/router.cc
  ${CMAKE_CURRENT_LIST_DIR}/target.cc)
target_link_libraries(scopegate_http_router PUBLIC Boost::headers)
