# add_link_library(<name> EXPORTS <list> SOURCES <files...> DEPS <pkg targets...>)
#
# Every library compiles the code of common/ into itself, hides everything but
# the symbols its export list names, and takes libmosquitto, libcurl and jsoncpp
# from the host process: it compiles against their headers but does not link
# them. Targets that link the library (tests, hosts) get them as interface
# link dependencies.
set(LINKS_COMMON_SOURCES
  ${PROJECT_SOURCE_DIR}/common/client.cpp
  ${PROJECT_SOURCE_DIR}/common/client_gate.cpp
  ${PROJECT_SOURCE_DIR}/common/identity.cpp
  ${PROJECT_SOURCE_DIR}/common/nodelay.cpp
  ${PROJECT_SOURCE_DIR}/common/operations.cpp
  ${PROJECT_SOURCE_DIR}/common/quiet.cpp
  ${PROJECT_SOURCE_DIR}/common/record.cpp
  ${PROJECT_SOURCE_DIR}/common/registration.cpp
  ${PROJECT_SOURCE_DIR}/common/start_checks.cpp
  ${PROJECT_SOURCE_DIR}/common/will.cpp
)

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
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version-script.map.in ${out} @ONLY)
endfunction()

function(add_link_library name)
  cmake_parse_arguments(ARG "" "EXPORTS" "SOURCES;DEPS" ${ARGN})
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  links_version_script(${ARG_EXPORTS} ${map})
  add_library(${name} SHARED ${ARG_SOURCES} ${LINKS_COMMON_SOURCES})
  target_include_directories(${name}
    PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/common> $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>)
  foreach(dep IN LISTS ARG_DEPS)
    target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:${dep},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_options(${name} PRIVATE $<TARGET_PROPERTY:${dep},INTERFACE_COMPILE_OPTIONS>)
    target_link_libraries(${name} INTERFACE ${dep})
  endforeach()
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${map})
  target_link_options(${name} PRIVATE "LINKER:--version-script=${map}")
endfunction()
