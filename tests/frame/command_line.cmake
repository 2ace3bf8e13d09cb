add_executable(frame_command_line_test
  ${CMAKE_CURRENT_LIST_DIR}/command_line_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/text_wrap_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/quote_test.cc)
target_link_libraries(frame_command_line_test PRIVATE scopegate_frame GTest::gtest_main)
gtest_discover_tests(frame_command_line_test)

# The command line as a program of its own, named like the real one so that the usage text
# and completion scripts carry the same application name.
add_executable(frame_cli_driver ${CMAKE_CURRENT_LIST_DIR}/cli_driver.cc)
target_link_libraries(frame_cli_driver PRIVATE scopegate_frame)
set_target_properties(frame_cli_driver PROPERTIES OUTPUT_NAME scopegate
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/cli)

# The same checks against the driver and, when it is part of the build, the real binary.
set(frame_cli_programs driver $<TARGET_FILE:frame_cli_driver>)
if(TARGET scopegate)
  list(APPEND frame_cli_programs binary $<TARGET_FILE:scopegate>)
endif()
while(frame_cli_programs)
  list(POP_FRONT frame_cli_programs kind program)
  add_test(NAME frame_cli_program_${kind}
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/cli_program_test.sh ${program}
                   ${CMAKE_CURRENT_LIST_DIR}/testdata)
  add_test(NAME frame_completion_scripts_${kind}
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/completion_scripts_test.sh ${program})
endwhile()
