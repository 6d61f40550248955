file(REMOVE_RECURSE
  "CMakeFiles/httpd_demo_dynamic.dir/work/wt-body/app/main.cpp.o"
  "CMakeFiles/httpd_demo_dynamic.dir/work/wt-body/app/main.cpp.o.d"
  "httpd_demo_dynamic"
  "httpd_demo_dynamic.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/httpd_demo_dynamic.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
