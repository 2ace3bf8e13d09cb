# The cache-hit path of the authentication stage, on one and two threads.
add_executable(auth_bench ${CMAKE_CURRENT_LIST_DIR}/auth_bench.cc)
target_link_libraries(auth_bench PRIVATE scopegate_auth benchmark::benchmark)
