# 8-bit AVR with Debian's gcc-avr 5.4 and avr-libc (no C++ standard library).
# Set MPARSE_AVR_MCU (atmega328p, atmega2560) before including this file, or
# use one of the per-part toolchain files beside it.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR avr)

set(CMAKE_C_COMPILER avr-gcc)
set(CMAKE_CXX_COMPILER avr-g++)
set(CMAKE_AR avr-ar CACHE FILEPATH "")
set(CMAKE_NM avr-nm CACHE FILEPATH "")
set(CMAKE_OBJDUMP avr-objdump CACHE FILEPATH "")
set(CMAKE_SIZE avr-size CACHE FILEPATH "")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

if(NOT MPARSE_AVR_MCU)
  message(FATAL_ERROR "set MPARSE_AVR_MCU (for example atmega2560) for ${CMAKE_CURRENT_LIST_FILE}")
endif()

# The part and its clock (simavr reads both from the program's .mmcu section,
# which the board writes), sections per function for --gc-sections.
set(CMAKE_CXX_FLAGS_INIT "-mmcu=${MPARSE_AVR_MCU} -DF_CPU=16000000UL -fno-exceptions -fno-rtti -ffunction-sections -fdata-sections")
set(CMAKE_C_FLAGS_INIT "-mmcu=${MPARSE_AVR_MCU} -DF_CPU=16000000UL -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_MINSIZEREL_INIT "-Os -DNDEBUG")
set(CMAKE_C_FLAGS_MINSIZEREL_INIT "-Os -DNDEBUG")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--gc-sections")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
