# Warning and code-generation settings shared by every target of the project.

set(MPARSE_WARNINGS
    -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wcast-qual
    -Wold-style-cast -Wundef -Wformat=2 -Wmissing-declarations)
# Only where mparse is the top-level project (or the option says so): a newer
# compiler's new warning must not break a firmware build that adds mparse.
if(MPARSE_WARNINGS_AS_ERRORS)
  list(APPEND MPARSE_WARNINGS -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Flags any cast that raises alignment, even on targets that tolerate it.
  list(APPEND MPARSE_WARNINGS -Wcast-align=strict -Wduplicated-cond -Wlogical-op)
elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND MPARSE_WARNINGS -Wcast-align)
endif()

# Library and demo code: strict warnings, and no exceptions or RTTI, as on the
# microcontroller builds.
function(mparse_firmware_target target)
  target_compile_options(${target} PRIVATE ${MPARSE_WARNINGS} -fno-exceptions -fno-rtti)
endfunction()

# Test, fuzz and benchmark code: the same warnings; exceptions stay on for the
# test frameworks.
function(mparse_host_target target)
  target_compile_options(${target} PRIVATE ${MPARSE_WARNINGS})
  if(MPARSE_SANITIZER_OPTIONS_SOURCE)
    target_sources(${target} PRIVATE ${MPARSE_SANITIZER_OPTIONS_SOURCE})
  endif()
endfunction()
