# The command line as a program of its own, named like the real one so that the usage text
# and completion scripts carry the same application name.
add_executable(frame_cli_driver ${CMAKE_CURRENT_LIST_DIR}/cli_driver.cc)
target_link_libraries(frame_cli_driver PRIVATE scopegate_frame)
set_target_properties(frame_cli_driver PROPERTIES OUTPUT_NAME scopegate
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/cli)
