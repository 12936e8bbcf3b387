# Installs the headers, the static libraries and a package config, so
# that a firmware project can find_package(mparse) and link mparse::protocol,
# mparse::urc, mparse::stream, mparse::auth, mparse::uplink and mparse::device.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(MPARSE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/mparse)

install(TARGETS mparse_protocol mparse_urc mparse_stream mparse_auth mparse_uplink mparse_device EXPORT mparseTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/lib/protocol/include/ ${PROJECT_SOURCE_DIR}/lib/urc/include/
  ${PROJECT_SOURCE_DIR}/lib/stream/include/ ${PROJECT_SOURCE_DIR}/lib/auth/include/
  ${PROJECT_SOURCE_DIR}/lib/uplink/include/ ${PROJECT_SOURCE_DIR}/lib/device/include/
  ${PROJECT_BINARY_DIR}/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT mparseTargets NAMESPACE mparse:: DESTINATION ${MPARSE_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/mparseConfig.cmake.in
  ${PROJECT_BINARY_DIR}/mparseConfig.cmake INSTALL_DESTINATION ${MPARSE_CMAKE_DIR})
# Before 1.0 a minor release may break the API (CHANGELOG.md): find_package(mparse 0.4)
# takes any 0.4.x and refuses 0.3 and 0.5.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/mparseConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/mparseConfig.cmake ${PROJECT_BINARY_DIR}/mparseConfigVersion.cmake
  DESTINATION ${MPARSE_CMAKE_DIR})
