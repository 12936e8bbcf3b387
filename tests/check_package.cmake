# Installs the built project into a scratch prefix, then configures, builds and
# runs the consumer project against it, and once more with mparse as a
# subproject.
#   cmake -DBUILD_DIR=<build> -DSOURCE_DIR=<src> -DWORK_DIR=<scratch> -DCXX=<compiler>
#         -DCXX_FLAGS=<flags> -DLINKER_FLAGS=<flags> -P check_package.cmake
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
             include/mparse/version.h
             lib/cmake/mparse/mparseConfig.cmake lib/cmake/mparse/mparseConfigVersion.cmake)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "install did not provide ${file}")
  endif()
endforeach()

set(common -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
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

# The receive loop in C11, built with gcc against the installed package.
set(build ${WORK_DIR}/c-consumer)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/c_consumer -B ${build} -DCMAKE_C_COMPILER=gcc
    -DCMAKE_PREFIX_PATH=${prefix} -DEXAMPLE_SOURCE=${SOURCE_DIR}/examples/receive_loop.c
    "-DCMAKE_C_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build ${build})
run(${build}/c_consumer)
message(STATUS "C consumer built and ran")
