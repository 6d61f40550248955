
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt-body/app/main.cpp" "CMakeFiles/httpd_demo_dynamic.dir/work/wt-body/app/main.cpp.o" "gcc" "CMakeFiles/httpd_demo_dynamic.dir/work/wt-body/app/main.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt-body/bb/root/CMakeFiles/demo_app.dir/DependInfo.cmake"
  "/work/wt-body/bb/root/CMakeFiles/demo_servlets.dir/DependInfo.cmake"
  "/work/wt-body/bb/root/tools/CMakeFiles/ombrix_mkimage_lib.dir/DependInfo.cmake"
  "/work/wt-body/bb/root/CMakeFiles/ombrix_httpd.dir/DependInfo.cmake"
  "/work/wt-body/bb/root/CMakeFiles/ombrix_ramdrive.dir/DependInfo.cmake"
  "/work/wt-body/bb/root/CMakeFiles/ombrix_platform.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
