# How programs of a cross build run, and which sanitizer options the test and
# fuzz programs run with: the one place for both.

# An AVR part runs under simavr through the project's runner, built here for
# the host (simavr's own program exits 0 whatever the firmware did).
if(MPARSE_BOARD MATCHES "^atmega" AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(runner ${PROJECT_BINARY_DIR}/simavr_runner)
  execute_process(
    COMMAND cc -std=c11 -O2 -Wall -Wextra -Werror -pedantic -I/usr/include/simavr
      ${PROJECT_SOURCE_DIR}/targets/simavr_runner/simavr_runner.c -o ${runner} -lsimavr -lelf
    RESULT_VARIABLE built)
  if(NOT built EQUAL 0)
    message(FATAL_ERROR "the simavr runner did not build (needs cc, libsimavr-dev, libelf-dev)")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/targets/simavr_runner/simavr_runner.c)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${runner} --mcu ${MPARSE_BOARD})
endif()

# RISC-V runs under QEMU's virt machine: output through its UART, the exit
# status through its test finisher.
if(MPARSE_BOARD STREQUAL "riscv-virt" AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-system-riscv32 -M virt -display none -monitor none
      -serial stdio -bios none -kernel)
endif()

# A Cortex-M board runs under QEMU's machine of the same name, output and exit
# status through semihosting.
if(MPARSE_BOARD AND NOT MPARSE_BOARD MATCHES "^(atmega|riscv)" AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-system-arm -M ${MPARSE_BOARD} -display none
      -monitor none -serial none -semihosting-config enable=on,target=native -kernel)
endif()

# Sanitizer builds compile the options of scripts/sanitizer_options.env into
# every host test and fuzz program (mparse_host_target).
set(MPARSE_SANITIZER_OPTIONS_SOURCE "")
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  file(STRINGS ${PROJECT_SOURCE_DIR}/scripts/sanitizer_options.env options REGEX "^[A-Z_]+=")
  foreach(line IN LISTS options)
    string(REGEX MATCH "^([A-Z]+)_OPTIONS=(.*)$" _ "${line}")
    set(MPARSE_${CMAKE_MATCH_1}_OPTIONS "${CMAKE_MATCH_2}")
  endforeach()
  set(MPARSE_SANITIZER_OPTIONS_SOURCE ${PROJECT_BINARY_DIR}/sanitizer_options.cpp)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/sanitizer_options.cpp.in
    ${MPARSE_SANITIZER_OPTIONS_SOURCE} @ONLY)
endif()
