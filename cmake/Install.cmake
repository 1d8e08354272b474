# Installation and packaging: the three libraries, their public headers,
# gateway-host, a CMake package (find_package(GatewayLinks)), pkg-config files
# and a Debian package built by CPack.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Headers go to a folder of their own: records.h is too plain a name for
# the shared include folder.
set(LINKS_INCLUDE_SUBDIR gateway-links)
set(LINKS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/GatewayLinks)

set(links_installed)
set(links_headers ${PROJECT_SOURCE_DIR}/common/records.h)
foreach(lib cloudlink locallink uartlink)
  if(TARGET ${lib})
    list(APPEND links_installed ${lib})
    target_include_directories(${lib} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/${LINKS_INCLUDE_SUBDIR}>)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${lib}/${lib}.h)
      list(APPEND links_headers ${PROJECT_SOURCE_DIR}/${lib}/${lib}.h)
    endif()
  endif()
endforeach()

install(TARGETS ${links_installed} EXPORT GatewayLinksTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${links_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${LINKS_INCLUDE_SUBDIR})
if(TARGET gateway-host)
  install(TARGETS gateway-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# CMake package: imported targets GatewayLinks::<library>. Their link
# interface names the pkg-config targets of libmosquitto, libcurl and
# jsoncpp, which the package config creates again in the host's project.
install(EXPORT GatewayLinksTargets NAMESPACE GatewayLinks:: DESTINATION ${LINKS_CMAKE_DIR}
  FILE GatewayLinksTargets.cmake)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/GatewayLinksConfig.cmake.in
  ${PROJECT_BINARY_DIR}/GatewayLinksConfig.cmake INSTALL_DESTINATION ${LINKS_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/GatewayLinksConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/GatewayLinksConfig.cmake ${PROJECT_BINARY_DIR}/GatewayLinksConfigVersion.cmake
  DESTINATION ${LINKS_CMAKE_DIR})

# pkg-config: the prefix is found from the file's own place, so the files
# hold for any prefix the install or the package is made with.
file(RELATIVE_PATH pc_to_prefix "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "the pkg-config files need CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR relative to the prefix")
endif()
set(PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
set(PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}/${LINKS_INCLUDE_SUBDIR}")
set(pc_cloudlink_description "cloud broker connection and cloud HTTP requests of the gateway")
set(pc_cloudlink_requires "libmosquitto libcurl jsoncpp")
set(pc_locallink_description "connection of the gateway with its local broker")
set(pc_locallink_requires "libmosquitto")
set(pc_uartlink_description "reconnecting local broker connection of the gateway's serial side")
set(pc_uartlink_requires "libmosquitto")
foreach(lib IN LISTS links_installed)
  set(PC_NAME ${lib})
  set(PC_DESCRIPTION ${pc_${lib}_description})
  # Requires, not Requires.private: the library does not link them, the
  # host must.
  set(PC_REQUIRES ${pc_${lib}_requires})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/link.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${lib}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${lib}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# Debian package. The libraries take libmosquitto, libcurl and jsoncpp from
# the host process and do not link them, so dpkg-shlibdeps cannot see those
# needs: the dependencies are listed by hand, with the package names of
# Debian 12 (a cache entry, for releases that renamed them).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME gateway-links)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MQTT and cloud HTTP links of a home-automation gateway's host process")
set(CPACK_PACKAGE_CONTACT "Gateway links maintainers <gateway-links@localhost>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(LINKS_DEB_DEPENDS "libmosquitto1, libcurl4, libjsoncpp25, libc6, libstdc++6, libgcc-s1"
  CACHE STRING "Depends of the Debian package")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${LINKS_DEB_DEPENDS}")
# Building a host against the installed files needs the headers and the
# pkg-config files of the three.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libmosquitto-dev, libcurl4-openssl-dev, libjsoncpp-dev, pkg-config")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The target's architecture: CPack would take the build machine's, and label
# a cross build's aarch64 files amd64.
if(LINKS_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${LINKS_DEB_ARCH})
endif()
include(CPack)
