
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/main/common/client_gate.cpp" "cloudlink/CMakeFiles/cloudlink.dir/__/common/client_gate.cpp.o" "gcc" "cloudlink/CMakeFiles/cloudlink.dir/__/common/client_gate.cpp.o.d"
  "/work/main/common/identity.cpp" "cloudlink/CMakeFiles/cloudlink.dir/__/common/identity.cpp.o" "gcc" "cloudlink/CMakeFiles/cloudlink.dir/__/common/identity.cpp.o.d"
  "/work/main/common/operations.cpp" "cloudlink/CMakeFiles/cloudlink.dir/__/common/operations.cpp.o" "gcc" "cloudlink/CMakeFiles/cloudlink.dir/__/common/operations.cpp.o.d"
  "/work/main/common/session.cpp" "cloudlink/CMakeFiles/cloudlink.dir/__/common/session.cpp.o" "gcc" "cloudlink/CMakeFiles/cloudlink.dir/__/common/session.cpp.o.d"
  "/work/main/cloudlink/actions.cpp" "cloudlink/CMakeFiles/cloudlink.dir/actions.cpp.o" "gcc" "cloudlink/CMakeFiles/cloudlink.dir/actions.cpp.o.d"
  "/work/main/cloudlink/callbacks.cpp" "cloudlink/CMakeFiles/cloudlink.dir/callbacks.cpp.o" "gcc" "cloudlink/CMakeFiles/cloudlink.dir/callbacks.cpp.o.d"
  "/work/main/cloudlink/connect.cpp" "cloudlink/CMakeFiles/cloudlink.dir/connect.cpp.o" "gcc" "cloudlink/CMakeFiles/cloudlink.dir/connect.cpp.o.d"
  "/work/main/cloudlink/digest.cpp" "cloudlink/CMakeFiles/cloudlink.dir/digest.cpp.o" "gcc" "cloudlink/CMakeFiles/cloudlink.dir/digest.cpp.o.d"
  "/work/main/cloudlink/settings.cpp" "cloudlink/CMakeFiles/cloudlink.dir/settings.cpp.o" "gcc" "cloudlink/CMakeFiles/cloudlink.dir/settings.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
