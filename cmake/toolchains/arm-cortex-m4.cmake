# Cortex-M4, Thumb, -Os, newlib-nano.
set(MPARSE_ARM_CPU cortex-m4)
include(${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi.cmake)
