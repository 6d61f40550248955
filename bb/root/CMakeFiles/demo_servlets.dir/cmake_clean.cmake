file(REMOVE_RECURSE
  "CMakeFiles/demo_servlets.dir/demo_servlets/chargen.cpp.o"
  "CMakeFiles/demo_servlets.dir/demo_servlets/chargen.cpp.o.d"
  "CMakeFiles/demo_servlets.dir/demo_servlets/common.cpp.o"
  "CMakeFiles/demo_servlets.dir/demo_servlets/common.cpp.o.d"
  "CMakeFiles/demo_servlets.dir/demo_servlets/counter.cpp.o"
  "CMakeFiles/demo_servlets.dir/demo_servlets/counter.cpp.o.d"
  "CMakeFiles/demo_servlets.dir/demo_servlets/login.cpp.o"
  "CMakeFiles/demo_servlets.dir/demo_servlets/login.cpp.o.d"
  "CMakeFiles/demo_servlets.dir/demo_servlets/sha256.cpp.o"
  "CMakeFiles/demo_servlets.dir/demo_servlets/sha256.cpp.o.d"
  "CMakeFiles/demo_servlets.dir/demo_servlets/status.cpp.o"
  "CMakeFiles/demo_servlets.dir/demo_servlets/status.cpp.o.d"
  "libdemo_servlets.a"
  "libdemo_servlets.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/demo_servlets.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
