
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt-body/demo_servlets/chargen.cpp" "root/CMakeFiles/demo_servlets.dir/demo_servlets/chargen.cpp.o" "gcc" "root/CMakeFiles/demo_servlets.dir/demo_servlets/chargen.cpp.o.d"
  "/work/wt-body/demo_servlets/common.cpp" "root/CMakeFiles/demo_servlets.dir/demo_servlets/common.cpp.o" "gcc" "root/CMakeFiles/demo_servlets.dir/demo_servlets/common.cpp.o.d"
  "/work/wt-body/demo_servlets/counter.cpp" "root/CMakeFiles/demo_servlets.dir/demo_servlets/counter.cpp.o" "gcc" "root/CMakeFiles/demo_servlets.dir/demo_servlets/counter.cpp.o.d"
  "/work/wt-body/demo_servlets/login.cpp" "root/CMakeFiles/demo_servlets.dir/demo_servlets/login.cpp.o" "gcc" "root/CMakeFiles/demo_servlets.dir/demo_servlets/login.cpp.o.d"
  "/work/wt-body/demo_servlets/sha256.cpp" "root/CMakeFiles/demo_servlets.dir/demo_servlets/sha256.cpp.o" "gcc" "root/CMakeFiles/demo_servlets.dir/demo_servlets/sha256.cpp.o.d"
  "/work/wt-body/demo_servlets/status.cpp" "root/CMakeFiles/demo_servlets.dir/demo_servlets/status.cpp.o" "gcc" "root/CMakeFiles/demo_servlets.dir/demo_servlets/status.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt-body/bb/root/CMakeFiles/ombrix_httpd.dir/DependInfo.cmake"
  "/work/wt-body/bb/root/CMakeFiles/ombrix_ramdrive.dir/DependInfo.cmake"
  "/work/wt-body/bb/root/CMakeFiles/ombrix_platform.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
