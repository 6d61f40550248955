
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt-body/app/access_log.cpp" "root/CMakeFiles/demo_app.dir/app/access_log.cpp.o" "gcc" "root/CMakeFiles/demo_app.dir/app/access_log.cpp.o.d"
  "/work/wt-body/app/favicon.cpp" "root/CMakeFiles/demo_app.dir/app/favicon.cpp.o" "gcc" "root/CMakeFiles/demo_app.dir/app/favicon.cpp.o.d"
  "/work/wt-body/app/install.cpp" "root/CMakeFiles/demo_app.dir/app/install.cpp.o" "gcc" "root/CMakeFiles/demo_app.dir/app/install.cpp.o.d"
  "/work/wt-body/app/site.cpp" "root/CMakeFiles/demo_app.dir/app/site.cpp.o" "gcc" "root/CMakeFiles/demo_app.dir/app/site.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt-body/bb/root/CMakeFiles/demo_servlets.dir/DependInfo.cmake"
  "/work/wt-body/bb/root/tools/CMakeFiles/ombrix_mkimage_lib.dir/DependInfo.cmake"
  "/work/wt-body/bb/root/CMakeFiles/ombrix_httpd.dir/DependInfo.cmake"
  "/work/wt-body/bb/root/CMakeFiles/ombrix_ramdrive.dir/DependInfo.cmake"
  "/work/wt-body/bb/root/CMakeFiles/ombrix_platform.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
