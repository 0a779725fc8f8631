# Installing the library, with a pkg-config file and a CMake package.
include(CMakePackageConfigHelpers)

set(PAVI_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pavi)

# The library, its soname link and its headers, in an export set for the CMake
# package.
install(TARGETS pavi EXPORT pavi-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT pavi-targets NAMESPACE pavi:: DESTINATION ${PAVI_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/pavi-config.cmake.in
  ${PROJECT_BINARY_DIR}/pavi-config.cmake INSTALL_DESTINATION ${PAVI_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pavi-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pavi-config.cmake ${PROJECT_BINARY_DIR}/pavi-config-version.cmake
  DESTINATION ${PAVI_CMAKE_DIR})

# The prefix is found from the .pc file's own place, so an install under
# another prefix (cmake --install --prefix) stays usable.
file(RELATIVE_PATH PAVI_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" PAVI_PC_TO_PREFIX ${PAVI_PC_TO_PREFIX})
configure_file(${CMAKE_CURRENT_LIST_DIR}/pavi.pc.in ${PROJECT_BINARY_DIR}/pavi.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pavi.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
