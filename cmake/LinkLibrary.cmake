# add_link_library(<name> EXPORTS <list> SOURCES <files...> DEPS <pkg targets...>)
#
# Every library compiles the code of common/ into itself, hides everything but
# the symbols its export list names, and takes libmosquitto, libcurl and jsoncpp
# from the host process: it compiles against their headers but does not link
# them. Targets that link the library (tests, hosts) get them as interface
# link dependencies.
#
# The public line: include/gateway-links/ holds the installed headers, the
# only include folder a library's target hands on. common/ and the library's
# own folder are private to its code. That code is compiled once, into an
# internal archive (<name>_code, and links_common for common/): the shared
# library is made of all its objects, and a test that calls a private piece
# links the archive after the shared library, so it takes only the objects it
# needs and reaches everything exported through the shared library. The
# archives hand on the private folders, for the tests only; they are never
# installed.
# The folders are named from this file's place, so that the fuzz build, a
# project of its own, can include it too.
get_filename_component(links_root ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(LINKS_PUBLIC_INCLUDE_DIR ${links_root}/include/gateway-links)
set(LINKS_COMMON_SOURCES
  ${links_root}/common/client.cpp
  ${links_root}/common/client_gate.cpp
  ${links_root}/common/identity.cpp
  ${links_root}/common/nodelay.cpp
  ${links_root}/common/operations.cpp
  ${links_root}/common/quiet.cpp
  ${links_root}/common/record.cpp
  ${links_root}/common/registration.cpp
  ${links_root}/common/start_checks.cpp
  ${links_root}/common/will.cpp
)

# Compiled as the libraries' code: position-independent (for the shared
# libraries) and hidden unless marked for export.
function(links_internal_archive name)
  add_library(${name} STATIC ${ARGN})
  set_target_properties(${name} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# common/ needs only libmosquitto's headers.
if(NOT TARGET links_common)
  links_internal_archive(links_common ${LINKS_COMMON_SOURCES})
  target_include_directories(links_common PUBLIC ${links_root}/common ${LINKS_PUBLIC_INCLUDE_DIR})
  target_link_libraries(links_common PUBLIC PkgConfig::MOSQUITTO)
endif()

# The version script is written at configure time from the export list (one
# symbol a line, # for comments), so the list is the only place that names
# the exports. Editing the list configures again.
function(links_version_script exports out)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${exports})
  file(STRINGS ${exports} lines)
  set(LINK_EXPORTS "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" symbol)
    if(symbol STREQUAL "" OR symbol MATCHES "^#")
      continue()
    endif()
    if(NOT symbol MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
      message(FATAL_ERROR "${exports}: '${symbol}' is not a symbol name")
    endif()
    string(APPEND LINK_EXPORTS "    ${symbol};\n")
  endforeach()
  if(LINK_EXPORTS STREQUAL "")
    message(FATAL_ERROR "${exports} names no symbol")
  endif()
  configure_file(${links_root}/cmake/version-script.map.in ${out} @ONLY)
endfunction()

# LINKS_CODE_ONLY: the internal archives alone, no shared library (the fuzz
# build links the archive into its instrumented programs).
function(add_link_library name)
  cmake_parse_arguments(ARG "" "EXPORTS" "SOURCES;DEPS" ${ARGN})
  links_internal_archive(${name}_code ${ARG_SOURCES})
  target_include_directories(${name}_code PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name}_code PUBLIC links_common ${ARG_DEPS})
  if(LINKS_CODE_ONLY)
    return()
  endif()

  set(map ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  links_version_script(${ARG_EXPORTS} ${map})
  add_library(${name} SHARED $<TARGET_OBJECTS:${name}_code> $<TARGET_OBJECTS:links_common>)
  add_dependencies(${name} ${name}_code links_common)
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${LINKS_PUBLIC_INCLUDE_DIR}>)
  target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX LINK_DEPENDS ${map})
  target_link_options(${name} PRIVATE "LINKER:--version-script=${map}")
endfunction()
