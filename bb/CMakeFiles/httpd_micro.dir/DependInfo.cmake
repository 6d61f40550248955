
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt-body/bench/micro/fs_bench.cpp" "CMakeFiles/httpd_micro.dir/micro/fs_bench.cpp.o" "gcc" "CMakeFiles/httpd_micro.dir/micro/fs_bench.cpp.o.d"
  "/work/wt-body/bench/micro/lookup_bench.cpp" "CMakeFiles/httpd_micro.dir/micro/lookup_bench.cpp.o" "gcc" "CMakeFiles/httpd_micro.dir/micro/lookup_bench.cpp.o.d"
  "/work/wt-body/bench/micro/micro_support.cpp" "CMakeFiles/httpd_micro.dir/micro/micro_support.cpp.o" "gcc" "CMakeFiles/httpd_micro.dir/micro/micro_support.cpp.o.d"
  "/work/wt-body/bench/micro/output_bench.cpp" "CMakeFiles/httpd_micro.dir/micro/output_bench.cpp.o" "gcc" "CMakeFiles/httpd_micro.dir/micro/output_bench.cpp.o.d"
  "/work/wt-body/bench/micro/parse_bench.cpp" "CMakeFiles/httpd_micro.dir/micro/parse_bench.cpp.o" "gcc" "CMakeFiles/httpd_micro.dir/micro/parse_bench.cpp.o.d"
  "/work/wt-body/bench/micro/select_bench.cpp" "CMakeFiles/httpd_micro.dir/micro/select_bench.cpp.o" "gcc" "CMakeFiles/httpd_micro.dir/micro/select_bench.cpp.o.d"
  "/work/wt-body/bench/micro/sem_bench.cpp" "CMakeFiles/httpd_micro.dir/micro/sem_bench.cpp.o" "gcc" "CMakeFiles/httpd_micro.dir/micro/sem_bench.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt-body/bb/root/CMakeFiles/ombrix_httpd.dir/DependInfo.cmake"
  "/work/wt-body/bb/root/CMakeFiles/ombrix_ramdrive.dir/DependInfo.cmake"
  "/work/wt-body/bb/root/CMakeFiles/ombrix_platform.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
