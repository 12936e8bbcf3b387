# Installs the built project into a scratch prefix, then configures, builds and
# runs the C++ consumer project against it and with mparse as a subproject,
# and the C-only consumer project against it, as a subproject and through
# FetchContent from a source archive made here (no network).
#   cmake -DBUILD_DIR=<build> -DSOURCE_DIR=<src> -DWORK_DIR=<scratch> -DCXX=<compiler>
#         -DCC=<compiler> -DVERSION=<major.minor> -DCXX_FLAGS=<flags> -DLINKER_FLAGS=<flags>
#         -P check_package.cmake
# The consumers ask find_package for VERSION, the release being built; a
# request for the minor release before it or after it must be refused.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${shown}\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file include/mparse/protocol.h include/mparse/urc.h include/mparse/stream.h
             include/mparse/uplink.h include/mparse/modem_at.h include/mparse/version.h
             lib/cmake/mparse/mparseConfig.cmake lib/cmake/mparse/mparseConfigVersion.cmake)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "install did not provide ${file}")
  endif()
endforeach()

set(common -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" -DMPARSE_VERSION=${VERSION}
           "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
foreach(mode installed subproject)
  set(build ${WORK_DIR}/consumer-${mode})
  if(mode STREQUAL installed)
    set(how -DCMAKE_PREFIX_PATH=${prefix})
  else()
    set(how -DMPARSE_SOURCE_DIR=${SOURCE_DIR})
  endif()
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/package_consumer -B ${build} ${common} ${how})
  run(${CMAKE_COMMAND} --build ${build})
  run(${build}/consumer)
  message(STATUS "consumer (${mode}) built and ran")
endforeach()

# Before 1.0 each minor release may break the API: the installed package must
# refuse a request for the minor release before this one and for the next.
string(REPLACE "." ";" parts ${VERSION})
list(GET parts 0 major)
list(GET parts 1 minor)
math(EXPR next "${minor} + 1")
set(refused ${major}.${next})
if(minor GREATER 0)
  math(EXPR previous "${minor} - 1")
  list(APPEND refused ${major}.${previous})
endif()
foreach(asked ${refused})
  set(build ${WORK_DIR}/consumer-asks-${asked})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/package_consumer -B ${build}
      -DCMAKE_CXX_COMPILER=${CXX} -DMPARSE_VERSION=${asked} -DCMAKE_PREFIX_PATH=${prefix}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc EQUAL 0 OR NOT out MATCHES "that is compatible")
    message(FATAL_ERROR "find_package(mparse ${asked}) was not refused by release ${VERSION}:\n${out}")
  endif()
  message(STATUS "find_package(mparse ${asked}) refused by release ${VERSION}")
endforeach()

# The source tree as a release archive holds it: everything but the build
# trees (and this scratch folder) inside it.
function(make_source_archive archive)
  file(GLOB entries RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
  list(REMOVE_ITEM entries .git build out)
  foreach(dir ${BUILD_DIR} ${WORK_DIR})
    file(RELATIVE_PATH inside ${SOURCE_DIR} ${dir})
    if(NOT inside MATCHES "^\\.\\.")
      string(REGEX REPLACE "/.*" "" top "${inside}")
      list(REMOVE_ITEM entries "${top}")
    endif()
  endforeach()
  run(${CMAKE_COMMAND} -E chdir ${SOURCE_DIR} ${CMAKE_COMMAND} -E tar czf ${archive} -- ${entries})
endfunction()

# A project that enables C only: the receive loop (stream, urc, protocol), a
# sealed command (auth) and a publish through the uplink engine (uplink) in
# C11. As a subproject or fetched, mparse enables C++ for its own sources.
set(archive ${WORK_DIR}/mparse-source.tar.gz)
make_source_archive(${archive})
foreach(mode installed subproject fetched)
  set(build ${WORK_DIR}/c-consumer-${mode})
  if(mode STREQUAL installed)
    set(how -DCMAKE_PREFIX_PATH=${prefix})
  elseif(mode STREQUAL subproject)
    set(how -DMPARSE_SOURCE_DIR=${SOURCE_DIR})
  else()
    set(how -DMPARSE_ARCHIVE=${archive})
  endif()
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/c_consumer -B ${build} ${how} -DMPARSE_VERSION=${VERSION}
      -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_C_FLAGS=${CXX_FLAGS}"
      "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}"
      -DEXAMPLE_SOURCE=${SOURCE_DIR}/examples/receive_loop.c)
  run(${CMAKE_COMMAND} --build ${build})
  run(${build}/c_consumer)
  run(${build}/c_sealed_command)
  run(${build}/c_uplink)
  run(${build}/c_device_command)
  message(STATUS "C consumer (${mode}) built and ran")
endforeach()
