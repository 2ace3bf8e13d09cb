# Parse + print (and parse + scope + print) of realistic dashboard queries.
add_executable(expr_bench ${CMAKE_CURRENT_LIST_DIR}/expr_bench.cc)
target_link_libraries(expr_bench PRIVATE scopegate_adjust scopegate_expr benchmark::benchmark)
