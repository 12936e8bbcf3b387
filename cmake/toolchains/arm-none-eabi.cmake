# Bare-metal Arm Cortex-M with Debian's arm-none-eabi GCC and newlib-nano.
# Set MPARSE_ARM_CPU (cortex-m0, cortex-m3, cortex-m4) before including this
# file, or use one of the per-core toolchain files beside it.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_AR arm-none-eabi-ar CACHE FILEPATH "")
set(CMAKE_NM arm-none-eabi-nm CACHE FILEPATH "")
set(CMAKE_OBJDUMP arm-none-eabi-objdump CACHE FILEPATH "")
set(CMAKE_SIZE arm-none-eabi-size CACHE FILEPATH "")
# No operating system to link a test program against.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

if(NOT MPARSE_ARM_CPU)
  message(FATAL_ERROR "set MPARSE_ARM_CPU (for example cortex-m0) for ${CMAKE_CURRENT_LIST_FILE}")
endif()

# Thumb code, size-optimised, no exceptions or RTTI, newlib-nano; each function
# in a section of its own so that the linker drops what nothing calls.
set(CMAKE_CXX_FLAGS_INIT
    "-mcpu=${MPARSE_ARM_CPU} -mthumb -fno-exceptions -fno-rtti -ffunction-sections -fdata-sections --specs=nano.specs")
set(CMAKE_C_FLAGS_INIT
    "-mcpu=${MPARSE_ARM_CPU} -mthumb -ffunction-sections -fdata-sections --specs=nano.specs")
set(CMAKE_CXX_FLAGS_MINSIZEREL_INIT "-Os -DNDEBUG")
set(CMAKE_C_FLAGS_MINSIZEREL_INIT "-Os -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-Os -DNDEBUG")
set(CMAKE_C_FLAGS_RELEASE_INIT "-Os -DNDEBUG")
# The compile flags (core, nano.specs) reach the link line too. Programs get
# their output and exit status through semihosting (librdimon);
# the boards bring their own start-up code, hence no start files.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "--specs=rdimon.specs -nostartfiles -Wl,--gc-sections")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
