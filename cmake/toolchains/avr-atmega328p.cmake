# ATmega328p (16 MHz) under simavr.
set(MPARSE_AVR_MCU atmega328p)
include(${CMAKE_CURRENT_LIST_DIR}/avr.cmake)
