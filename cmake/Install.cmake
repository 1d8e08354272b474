# Installation: the three libraries, their public headers, gateway-host and
# its manual page, a CMake package (find_package(GatewayLinks), one
# component per library) and pkg-config files. Three install components:
# "runtime" (the libraries), "gateway-host" (the program and its manual
# page) and "development" (headers, CMake package, pkg-config files), which
# the Debian packages split along. They are built from debian/ with
# dpkg-buildpackage.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Headers go to a folder of their own, as in the source tree
# (include/gateway-links/): records.h is too plain a name for the shared
# include folder.
set(LINKS_INCLUDE_SUBDIR gateway-links)
set(LINKS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/GatewayLinks)
# The ABI version: a change of it renames the files hosts link to.
set(LINKS_SOVERSION ${PROJECT_VERSION_MAJOR})

# records.h carries the version as macros for hosts to test at compile time;
# they must be the project's.
file(STRINGS ${LINKS_PUBLIC_INCLUDE_DIR}/records.h links_version_lines REGEX "^#define GATEWAY_LINKS_VERSION")
foreach(part MAJOR MINOR PATCH)
  if(NOT links_version_lines MATCHES "#define GATEWAY_LINKS_VERSION_${part} ${PROJECT_VERSION_${part}}(;|$)")
    message(FATAL_ERROR "records.h: GATEWAY_LINKS_VERSION_${part} is not ${PROJECT_VERSION_${part}}, the project's")
  endif()
endforeach()
if(NOT links_version_lines MATCHES "#define GATEWAY_LINKS_VERSION \"${PROJECT_VERSION}\"")
  message(FATAL_ERROR "records.h: GATEWAY_LINKS_VERSION is not \"${PROJECT_VERSION}\", the project's version")
endif()

set(links_installed)
set(links_headers ${LINKS_PUBLIC_INCLUDE_DIR}/records.h)
foreach(lib cloudlink locallink uartlink)
  if(TARGET ${lib})
    list(APPEND links_installed ${lib})
    # libX.so.<version>, its SONAME libX.so.1, and libX.so, the plain name that
    # existing hosts load with dlopen: all three are run-time files here.
    set_target_properties(${lib} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${LINKS_SOVERSION})
    target_include_directories(${lib} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/${LINKS_INCLUDE_SUBDIR}>)
    if(EXISTS ${LINKS_PUBLIC_INCLUDE_DIR}/${lib}.h)
      list(APPEND links_headers ${LINKS_PUBLIC_INCLUDE_DIR}/${lib}.h)
    endif()
    install(TARGETS ${lib} EXPORT GatewayLinks_${lib}
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT runtime)
    # One targets file per library, so that a host of the local links
    # needs no libcurl or jsoncpp to load the package.
    install(EXPORT GatewayLinks_${lib} NAMESPACE GatewayLinks:: DESTINATION ${LINKS_CMAKE_DIR}
      FILE GatewayLinks_${lib}.cmake COMPONENT development)
  endif()
endforeach()

install(FILES ${links_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${LINKS_INCLUDE_SUBDIR} COMPONENT development)
if(TARGET gateway-host)
  install(TARGETS gateway-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gateway-host)
  configure_file(${PROJECT_SOURCE_DIR}/docs/gateway-host.1.in ${PROJECT_BINARY_DIR}/gateway-host.1 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/gateway-host.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT gateway-host)
endif()

# CMake package: imported targets GatewayLinks::<library>. Their link
# interface names the pkg-config targets of libmosquitto, libcurl and
# jsoncpp, which the package config creates again in the host's project,
# for the requested components only.
set(LINKS_COMPONENTS ${links_installed})
set(LINKS_DEPS_cloudlink "MOSQUITTO=libmosquitto;CURL=libcurl;JSONCPP=jsoncpp")
set(LINKS_DEPS_locallink "MOSQUITTO=libmosquitto")
set(LINKS_DEPS_uartlink "MOSQUITTO=libmosquitto")
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/GatewayLinksConfig.cmake.in
  ${PROJECT_BINARY_DIR}/GatewayLinksConfig.cmake INSTALL_DESTINATION ${LINKS_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/GatewayLinksConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/GatewayLinksConfig.cmake ${PROJECT_BINARY_DIR}/GatewayLinksConfigVersion.cmake
  DESTINATION ${LINKS_CMAKE_DIR} COMPONENT development)

# pkg-config: the prefix is found from the file's own place, so the files
# hold for any prefix the install or the package is made with, and a
# cross pkg-config that finds them under a sysroot or in the target's
# multiarch folder gets the target's folders.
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
  # host must. A cross pkg-config resolves them among the target's files.
  set(PC_REQUIRES ${pc_${lib}_requires})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/link.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${lib}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${lib}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT development)
endforeach()
