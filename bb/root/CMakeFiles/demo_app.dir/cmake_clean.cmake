file(REMOVE_RECURSE
  "CMakeFiles/demo_app.dir/app/access_log.cpp.o"
  "CMakeFiles/demo_app.dir/app/access_log.cpp.o.d"
  "CMakeFiles/demo_app.dir/app/favicon.cpp.o"
  "CMakeFiles/demo_app.dir/app/favicon.cpp.o.d"
  "CMakeFiles/demo_app.dir/app/install.cpp.o"
  "CMakeFiles/demo_app.dir/app/install.cpp.o.d"
  "CMakeFiles/demo_app.dir/app/site.cpp.o"
  "CMakeFiles/demo_app.dir/app/site.cpp.o.d"
  "libdemo_app.a"
  "libdemo_app.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/demo_app.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
