# Prints each skipped test of the last ctest run with its reason: the line
# "SKIPPED: <reason>" the test printed before it exited with its skip code.
# ctest runs it after the tests (CTEST_CUSTOM_POST_TEST, written by
# MparseTestReport.cmake); a test that printed no such line is named alone.
#   cmake -DLOG=<build>/Testing/Temporary/LastTest.log -P show_skipped.cmake
# ctest writes the log of the run under way as LastTest.log.tmp and renames it
# once the run is over, after this script: read the run's own log, never the
# one before it.
if(EXISTS "${LOG}.tmp")
  set(LOG "${LOG}.tmp")
elseif(NOT EXISTS "${LOG}")
  return()
endif()
file(STRINGS "${LOG}" lines)
set(name "")
set(shown "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9]+/[0-9]+ Test: (.+)$")
    set(name "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^SKIPPED: (.+)$" AND NOT name STREQUAL "")
    list(APPEND shown "  ${name}: ${CMAKE_MATCH_1}")
    set(name "")
  endif()
endforeach()
if(shown)
  list(LENGTH shown count)
  list(JOIN shown "\n" text)
  message("Skipped tests and why (${count}):\n${text}")
endif()
