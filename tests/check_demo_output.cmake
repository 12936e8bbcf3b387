# Runs the demo and compares its standard output byte for byte with the
# expected report; the exit status must be 0.
#   cmake -DDEMO=<program> [-DEMULATOR=<runner|arg|...>] -DEXPECTED=<file> -DACTUAL=<file>
#         -P check_demo_output.cmake
# The program is given 120 s; a hung run (a board that never exits) fails.
foreach(var DEMO EXPECTED ACTUAL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_demo_output: ${var} is not set")
  endif()
endforeach()

string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
execute_process(
  COMMAND ${EMULATOR} ${DEMO}
  OUTPUT_FILE ${ACTUAL}
  RESULT_VARIABLE status
  TIMEOUT 120)

execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${EXPECTED} ${ACTUAL}
  RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
  find_program(DIFF diff)
  if(DIFF)
    execute_process(COMMAND ${DIFF} -u ${EXPECTED} ${ACTUAL})
  endif()
  message(FATAL_ERROR "demo output differs from ${EXPECTED} (actual output in ${ACTUAL})")
endif()
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "demo exit status was '${status}', expected 0")
endif()
message(STATUS "demo output matches ${EXPECTED}, exit status 0")
