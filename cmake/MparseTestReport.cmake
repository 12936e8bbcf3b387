# What the test suite leaves out, said where it is seen: at configure time,
# whether the firmware tests under QEMU are on and, when not, what is missing
# and which Debian packages bring it; after every ctest run, each skipped
# test's reason (the line "SKIPPED: ..." it printed), which ctest itself
# keeps only in Testing/Temporary/LastTest.log.
# Included by the top-level CMakeLists.txt after the tests are registered.

if(MPARSE_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  # The parts the firmware tests need (tests/e2e and tests/fleet), each with
  # its Debian package.
  find_program(ARM_GCC arm-none-eabi-gcc)
  find_program(QEMU_ARM qemu-system-arm)
  find_program(MOSQUITTO mosquitto PATHS /usr/sbin)
  find_program(MOSQUITTO_SUB mosquitto_sub)
  find_program(MOSQUITTO_PUB mosquitto_pub)
  find_package(Python3 QUIET COMPONENTS Interpreter)
  set(missing "")
  set(packages "")
  macro(mparse_need found what package)
    if(NOT ${found})
      list(APPEND missing "${what}")
      list(APPEND packages ${package})
    endif()
  endmacro()
  mparse_need(ARM_GCC arm-none-eabi-gcc gcc-arm-none-eabi)
  if(ARM_GCC)
    # newlib-nano's C and C++ libraries for the Cortex-M0, found the way the
    # compiler finds them (it echoes the bare name back when it has none).
    foreach(lib c_nano stdc++_nano)
      execute_process(COMMAND ${ARM_GCC} -mthumb -mcpu=cortex-m0 -print-file-name=lib${lib}.a
        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(IS_ABSOLUTE "${path}" AND EXISTS "${path}")
        set(have_${lib} ON)
      else()
        set(have_${lib} OFF)
      endif()
    endforeach()
    mparse_need(have_c_nano "newlib" libnewlib-arm-none-eabi)
    mparse_need(have_stdc++_nano "newlib's libstdc++" libstdc++-arm-none-eabi-newlib)
  endif()
  mparse_need(QEMU_ARM qemu-system-arm qemu-system-arm)
  mparse_need(MOSQUITTO mosquitto mosquitto)
  if(NOT (MOSQUITTO_SUB AND MOSQUITTO_PUB))
    list(APPEND missing "mosquitto_sub or mosquitto_pub")
    list(APPEND packages mosquitto-clients)
  endif()
  mparse_need(Python3_FOUND python3 python3)

  # The tests themselves, as registered: the e2e ones need the broker's parts,
  # the fleet's also the fleet sender and the emulated modem.
  set(firmware_tests "")
  foreach(dir tests/e2e tests/fleet)
    if(EXISTS ${PROJECT_BINARY_DIR}/${dir})
      get_property(tests DIRECTORY ${PROJECT_SOURCE_DIR}/${dir} PROPERTY TESTS)
      list(FILTER tests INCLUDE REGEX "firmware")
      list(APPEND firmware_tests ${tests})
    endif()
  endforeach()
  list(FILTER firmware_tests EXCLUDE REGEX "_build$")
  list(LENGTH firmware_tests count)
  list(JOIN missing ", " missing_text)
  list(REMOVE_DUPLICATES packages)
  list(JOIN packages " " packages_text)
  set(install "apt-get install -y --no-install-recommends ${packages_text}")
  set(fleet_note "")
  if(count GREATER 0 AND NOT "fleet_firmware" IN_LIST firmware_tests)
    set(fleet_note "; the fleet's firmware tests need libsqlite3-dev libpq-dev libmosquitto-dev")
  endif()
  if(count GREATER 0 AND missing_text STREQUAL "")
    message(STATUS "Firmware tests under QEMU: on (${count} tests, label e2e${fleet_note})")
  elseif(count GREATER 0)
    message(WARNING "Firmware tests under QEMU: on, but ${missing_text} missing: they will "
      "fail. Install them: ${install}")
  else()
    message(STATUS "Firmware tests under QEMU: off: ${missing_text} missing (${install})")
  endif()
endif()

# After each ctest run in this build, the skipped tests and their reasons.
file(WRITE ${PROJECT_BINARY_DIR}/CTestCustom.cmake
  "# Written by cmake/MparseTestReport.cmake: prints each skipped test's reason.\n"
  "set(CTEST_CUSTOM_POST_TEST \"\\\"${CMAKE_COMMAND}\\\" "
  "\\\"-DLOG=${PROJECT_BINARY_DIR}/Testing/Temporary/LastTest.log\\\" "
  "-P \\\"${CMAKE_CURRENT_LIST_DIR}/show_skipped.cmake\\\"\")\n")
