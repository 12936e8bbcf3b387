# Cortex-M3, Thumb, -Os, newlib-nano.
set(MPARSE_ARM_CPU cortex-m3)
include(${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi.cmake)
