# Installing the library, with a pkg-config file and a CMake package.
include(CMakePackageConfigHelpers)

# The headers' version macros say the version that the library, the pkg-config
# file and the CMake package carry.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/headers/pavi.h PAVI_HEADER_VERSION
     REGEX "^#define PAVI_VERSION_(MAJOR|MINOR|PATCH|STRING) ")
string(REGEX REPLACE "#define PAVI_VERSION_[A-Z]+ " "" PAVI_HEADER_VERSION "${PAVI_HEADER_VERSION}")
set(PAVI_PROJECT_VERSION ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR} ${PROJECT_VERSION_PATCH}
    "\"${PROJECT_VERSION}\"")
if(NOT PAVI_HEADER_VERSION STREQUAL PAVI_PROJECT_VERSION)
  list(JOIN PAVI_HEADER_VERSION " " PAVI_HEADER_VERSION)
  message(FATAL_ERROR "pavi.h's version macros say ${PAVI_HEADER_VERSION}, the project ${PROJECT_VERSION}")
endif()

set(PAVI_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pavi)
# The headers go to a folder of their own: PV_types.h is too generic a name for
# the top of /usr/include. Programs still write #include <pavi.h>.
set(PAVI_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/pavi)

# The library, its soname link and its headers, in an export set for the CMake
# package.
install(TARGETS pavi EXPORT pavi-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${PAVI_INCLUDE_DIR}
  INCLUDES DESTINATION ${PAVI_INCLUDE_DIR})
install(EXPORT pavi-targets NAMESPACE pavi:: DESTINATION ${PAVI_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/pavi-config.cmake.in
  ${PROJECT_BINARY_DIR}/pavi-config.cmake INSTALL_DESTINATION ${PAVI_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pavi-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pavi-config.cmake ${PROJECT_BINARY_DIR}/pavi-config-version.cmake
  DESTINATION ${PAVI_CMAKE_DIR})

# The pkg-config file names the prefix installed to, which `cmake --install
# --prefix` may choose after the build: the prefix is filled in when installing.
set(PAVI_PC_PREFIX @CMAKE_INSTALL_PREFIX@)
configure_file(${CMAKE_CURRENT_LIST_DIR}/pavi.pc.in ${PROJECT_BINARY_DIR}/pavi.pc.in @ONLY)
install(CODE "configure_file(\"${PROJECT_BINARY_DIR}/pavi.pc.in\" \"${PROJECT_BINARY_DIR}/pavi.pc\" @ONLY)")
install(FILES ${PROJECT_BINARY_DIR}/pavi.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# The build tree as pkg-config's uninstalled package: with PKG_CONFIG_PATH
# naming the build folder, `pkg-config pavi` gives its headers and library.
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/pavi-uninstalled.pc CONTENT
"Name: pavi
Description: ${PROJECT_DESCRIPTION}
Version: ${PROJECT_VERSION}
Libs: -L$<TARGET_FILE_DIR:pavi> -lpavi
Cflags: -I${PROJECT_SOURCE_DIR}/src/headers
")
