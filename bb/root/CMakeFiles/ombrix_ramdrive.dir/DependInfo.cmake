
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt-body/ramdrive/check.cpp" "root/CMakeFiles/ombrix_ramdrive.dir/ramdrive/check.cpp.o" "gcc" "root/CMakeFiles/ombrix_ramdrive.dir/ramdrive/check.cpp.o.d"
  "/work/wt-body/ramdrive/drive.cpp" "root/CMakeFiles/ombrix_ramdrive.dir/ramdrive/drive.cpp.o" "gcc" "root/CMakeFiles/ombrix_ramdrive.dir/ramdrive/drive.cpp.o.d"
  "/work/wt-body/ramdrive/files.cpp" "root/CMakeFiles/ombrix_ramdrive.dir/ramdrive/files.cpp.o" "gcc" "root/CMakeFiles/ombrix_ramdrive.dir/ramdrive/files.cpp.o.d"
  "/work/wt-body/ramdrive/index.cpp" "root/CMakeFiles/ombrix_ramdrive.dir/ramdrive/index.cpp.o" "gcc" "root/CMakeFiles/ombrix_ramdrive.dir/ramdrive/index.cpp.o.d"
  "/work/wt-body/ramdrive/names.cpp" "root/CMakeFiles/ombrix_ramdrive.dir/ramdrive/names.cpp.o" "gcc" "root/CMakeFiles/ombrix_ramdrive.dir/ramdrive/names.cpp.o.d"
  "/work/wt-body/ramdrive/pack.cpp" "root/CMakeFiles/ombrix_ramdrive.dir/ramdrive/pack.cpp.o" "gcc" "root/CMakeFiles/ombrix_ramdrive.dir/ramdrive/pack.cpp.o.d"
  "/work/wt-body/ramdrive/search.cpp" "root/CMakeFiles/ombrix_ramdrive.dir/ramdrive/search.cpp.o" "gcc" "root/CMakeFiles/ombrix_ramdrive.dir/ramdrive/search.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt-body/bb/root/CMakeFiles/ombrix_platform.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
