file(REMOVE_RECURSE
  "CMakeFiles/cloudlink.dir/__/common/client_gate.cpp.o"
  "CMakeFiles/cloudlink.dir/__/common/client_gate.cpp.o.d"
  "CMakeFiles/cloudlink.dir/__/common/identity.cpp.o"
  "CMakeFiles/cloudlink.dir/__/common/identity.cpp.o.d"
  "CMakeFiles/cloudlink.dir/__/common/operations.cpp.o"
  "CMakeFiles/cloudlink.dir/__/common/operations.cpp.o.d"
  "CMakeFiles/cloudlink.dir/__/common/session.cpp.o"
  "CMakeFiles/cloudlink.dir/__/common/session.cpp.o.d"
  "CMakeFiles/cloudlink.dir/actions.cpp.o"
  "CMakeFiles/cloudlink.dir/actions.cpp.o.d"
  "CMakeFiles/cloudlink.dir/callbacks.cpp.o"
  "CMakeFiles/cloudlink.dir/callbacks.cpp.o.d"
  "CMakeFiles/cloudlink.dir/connect.cpp.o"
  "CMakeFiles/cloudlink.dir/connect.cpp.o.d"
  "CMakeFiles/cloudlink.dir/digest.cpp.o"
  "CMakeFiles/cloudlink.dir/digest.cpp.o.d"
  "CMakeFiles/cloudlink.dir/settings.cpp.o"
  "CMakeFiles/cloudlink.dir/settings.cpp.o.d"
  "libcloudlink.pdb"
  "libcloudlink.so"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/cloudlink.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
