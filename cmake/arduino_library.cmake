# Lays out mparse as an Arduino library in OUT_DIR/mparse: library.properties,
# src/ with the top-level header mparse.h, the public headers and the library
# sources, and the example sketch. Run as
#   cmake -DSOURCE_DIR=<src> -DOUT_DIR=<dir> -P arduino_library.cmake
# The version is read from project() in SOURCE_DIR's CMakeLists.txt, never
# typed by hand.
file(STRINGS ${SOURCE_DIR}/CMakeLists.txt project_line REGEX "^project\\(mparse VERSION ")
if(NOT project_line MATCHES "VERSION ([0-9]+\\.[0-9]+\\.[0-9]+)")
  message(FATAL_ERROR "no project(mparse VERSION x.y.z) in ${SOURCE_DIR}/CMakeLists.txt")
endif()
set(VERSION ${CMAKE_MATCH_1})
set(lib ${OUT_DIR}/mparse)
file(REMOVE_RECURSE ${lib})
file(MAKE_DIRECTORY ${lib}/src/mparse)
configure_file(${SOURCE_DIR}/targets/arduino/library.properties.in ${lib}/library.properties @ONLY)
file(COPY ${SOURCE_DIR}/targets/arduino/mparse.h DESTINATION ${lib}/src)
file(COPY ${SOURCE_DIR}/targets/arduino/examples DESTINATION ${lib})
foreach(part protocol urc stream auth uplink device)
  file(GLOB headers ${SOURCE_DIR}/lib/${part}/include/mparse/*.h)
  file(COPY ${headers} DESTINATION ${lib}/src/mparse)
  file(GLOB sources ${SOURCE_DIR}/lib/${part}/src/*.cpp ${SOURCE_DIR}/lib/${part}/src/*.h)
  file(COPY ${sources} DESTINATION ${lib}/src)
endforeach()
string(REPLACE "." ";" parts ${VERSION})
list(GET parts 0 PROJECT_VERSION_MAJOR)
list(GET parts 1 PROJECT_VERSION_MINOR)
list(GET parts 2 PROJECT_VERSION_PATCH)
set(PROJECT_VERSION ${VERSION})
configure_file(${SOURCE_DIR}/cmake/version.h.in ${lib}/src/mparse/version.h @ONLY)
