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
  list(APPEND MPARSE_WARNINGS -Wlogical-op)
  # Flags by the version that knows them (avr-g++ 5.4 knows neither).
  if(CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 6)
    list(APPEND MPARSE_WARNINGS -Wduplicated-cond)
  endif()
  if(CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 8)
    # Flags any cast that raises alignment, even on targets that tolerate it.
    list(APPEND MPARSE_WARNINGS -Wcast-align=strict)
  else()
    list(APPEND MPARSE_WARNINGS -Wcast-align)
  endif()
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

# One of the library's static archives: target mparse_<name>, alias
# mparse::<name>, the public headers of <dir>/include, installed as such.
function(mparse_library name)
  cmake_parse_arguments(lib "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(mparse_${name} STATIC ${lib_SOURCES})
  add_library(mparse::${name} ALIAS mparse_${name})
  set_target_properties(mparse_${name} PROPERTIES EXPORT_NAME ${name})
  target_include_directories(mparse_${name} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:include>)
  target_link_libraries(mparse_${name} PUBLIC ${lib_DEPENDS})
  # C++17 for the library's own sources only: the public headers are C11 and
  # C++11, so a C project (or an older C++ one) needs no C++ standard of ours.
  target_compile_features(mparse_${name} PRIVATE cxx_std_17)
  mparse_firmware_target(mparse_${name})
endfunction()

# A C11 program of the project's own (examples, firmware, the cycle workloads).
function(mparse_c_program target)
  set_target_properties(${target} PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_compile_options(${target} PRIVATE -Wall -Wextra -pedantic
    $<$<BOOL:${MPARSE_WARNINGS_AS_ERRORS}>:-Werror>)
endfunction()

# Cross builds have no Boost of their own. Boost.CRC is header-only: expose
# the host's boost/ folder, and nothing else of the host's /usr/include, as
# Boost::headers.
function(mparse_cross_boost_headers)
  if(TARGET Boost::headers)
    return()
  endif()
  set(boost_view ${PROJECT_BINARY_DIR}/boost-headers)
  file(MAKE_DIRECTORY ${boost_view})
  file(CREATE_LINK /usr/include/boost ${boost_view}/boost SYMBOLIC)
  add_library(mparse_boost_headers INTERFACE)
  target_include_directories(mparse_boost_headers SYSTEM INTERFACE ${boost_view})
  add_library(Boost::headers ALIAS mparse_boost_headers)
endfunction()
