# Project scoping of query expressions.
add_library(scopegate_adjust STATIC ${CMAKE_CURRENT_LIST_DIR}/expression_adjuster.cc)
target_link_libraries(scopegate_adjust PUBLIC scopegate_expr)
