
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt-body/tools/mkimage/c_source.cpp" "root/tools/CMakeFiles/ombrix_mkimage_lib.dir/mkimage/c_source.cpp.o" "gcc" "root/tools/CMakeFiles/ombrix_mkimage_lib.dir/mkimage/c_source.cpp.o.d"
  "/work/wt-body/tools/mkimage/pack.cpp" "root/tools/CMakeFiles/ombrix_mkimage_lib.dir/mkimage/pack.cpp.o" "gcc" "root/tools/CMakeFiles/ombrix_mkimage_lib.dir/mkimage/pack.cpp.o.d"
  "/work/wt-body/tools/mkimage/walk.cpp" "root/tools/CMakeFiles/ombrix_mkimage_lib.dir/mkimage/walk.cpp.o" "gcc" "root/tools/CMakeFiles/ombrix_mkimage_lib.dir/mkimage/walk.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt-body/bb/root/CMakeFiles/ombrix_ramdrive.dir/DependInfo.cmake"
  "/work/wt-body/bb/root/CMakeFiles/ombrix_platform.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
