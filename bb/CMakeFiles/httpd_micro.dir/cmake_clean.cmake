file(REMOVE_RECURSE
  "CMakeFiles/httpd_micro.dir/micro/fs_bench.cpp.o"
  "CMakeFiles/httpd_micro.dir/micro/fs_bench.cpp.o.d"
  "CMakeFiles/httpd_micro.dir/micro/lookup_bench.cpp.o"
  "CMakeFiles/httpd_micro.dir/micro/lookup_bench.cpp.o.d"
  "CMakeFiles/httpd_micro.dir/micro/micro_support.cpp.o"
  "CMakeFiles/httpd_micro.dir/micro/micro_support.cpp.o.d"
  "CMakeFiles/httpd_micro.dir/micro/output_bench.cpp.o"
  "CMakeFiles/httpd_micro.dir/micro/output_bench.cpp.o.d"
  "CMakeFiles/httpd_micro.dir/micro/parse_bench.cpp.o"
  "CMakeFiles/httpd_micro.dir/micro/parse_bench.cpp.o.d"
  "CMakeFiles/httpd_micro.dir/micro/select_bench.cpp.o"
  "CMakeFiles/httpd_micro.dir/micro/select_bench.cpp.o.d"
  "CMakeFiles/httpd_micro.dir/micro/sem_bench.cpp.o"
  "CMakeFiles/httpd_micro.dir/micro/sem_bench.cpp.o.d"
  "httpd_micro"
  "httpd_micro.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/httpd_micro.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
