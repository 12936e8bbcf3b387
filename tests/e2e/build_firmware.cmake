# Builds the UART receivers (plain frames and authenticated, in each setting)
# for the Cortex-M0 board into BUILD_DIR, for the end-to-end tests of the host
# build.
#   cmake -DSOURCE_DIR=<src> -DBUILD_DIR=<dir> -P build_firmware.cmake
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR}
    --toolchain=${SOURCE_DIR}/cmake/toolchains/arm-cortex-m0.cmake
    -DCMAKE_BUILD_TYPE=MinSizeRel -DMPARSE_BOARD=microbit -DMPARSE_INSTALL=OFF
  RESULT_VARIABLE configured OUTPUT_QUIET)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configuring the firmware build failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target mparse_uart_receiver
    mparse_uart_receiver_auth mparse_uart_receiver_plain mparse_uart_receiver_auth_plain
    mparse_uart_receiver_either mparse_uart_receiver_auth_either
    mparse_uart_receiver_auth_bounded mparse_device_firmware
  RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "building the firmware failed")
endif()
