# add_link_library(<name> MAP <version script> SOURCES <files...> DEPS <pkg targets...>)
#
# Every library compiles the code of common/ into itself, hides everything but
# what its version script lists, and takes libmosquitto, libcurl and jsoncpp
# from the host process: it compiles against their headers but does not link
# them. Targets that link the library (tests, hosts) get them as interface
# link dependencies.
set(LINKS_COMMON_SOURCES
  ${PROJECT_SOURCE_DIR}/common/client_gate.cpp
  ${PROJECT_SOURCE_DIR}/common/identity.cpp
  ${PROJECT_SOURCE_DIR}/common/operations.cpp
  ${PROJECT_SOURCE_DIR}/common/session.cpp
)

function(add_link_library name)
  cmake_parse_arguments(ARG "" "MAP" "SOURCES;DEPS" ${ARGN})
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
    LINK_DEPENDS ${ARG_MAP})
  target_link_options(${name} PRIVATE "LINKER:--version-script=${ARG_MAP}")
endfunction()
