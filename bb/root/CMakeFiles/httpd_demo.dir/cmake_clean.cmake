file(REMOVE_RECURSE
  "CMakeFiles/httpd_demo.dir/app/main.cpp.o"
  "CMakeFiles/httpd_demo.dir/app/main.cpp.o.d"
  "httpd_demo"
  "httpd_demo.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/httpd_demo.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
