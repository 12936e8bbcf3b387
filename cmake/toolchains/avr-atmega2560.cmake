# ATmega2560 (16 MHz) under simavr.
set(MPARSE_AVR_MCU atmega2560)
include(${CMAKE_CURRENT_LIST_DIR}/avr.cmake)
