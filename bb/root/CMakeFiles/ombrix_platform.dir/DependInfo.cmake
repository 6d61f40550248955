
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt-body/platform/net_common.cpp" "root/CMakeFiles/ombrix_platform.dir/platform/net_common.cpp.o" "gcc" "root/CMakeFiles/ombrix_platform.dir/platform/net_common.cpp.o.d"
  "/work/wt-body/platform/posix_console.cpp" "root/CMakeFiles/ombrix_platform.dir/platform/posix_console.cpp.o" "gcc" "root/CMakeFiles/ombrix_platform.dir/platform/posix_console.cpp.o.d"
  "/work/wt-body/platform/posix_file.cpp" "root/CMakeFiles/ombrix_platform.dir/platform/posix_file.cpp.o" "gcc" "root/CMakeFiles/ombrix_platform.dir/platform/posix_file.cpp.o.d"
  "/work/wt-body/platform/posix_net.cpp" "root/CMakeFiles/ombrix_platform.dir/platform/posix_net.cpp.o" "gcc" "root/CMakeFiles/ombrix_platform.dir/platform/posix_net.cpp.o.d"
  "/work/wt-body/platform/posix_pipe.cpp" "root/CMakeFiles/ombrix_platform.dir/platform/posix_pipe.cpp.o" "gcc" "root/CMakeFiles/ombrix_platform.dir/platform/posix_pipe.cpp.o.d"
  "/work/wt-body/platform/posix_sigpipe.cpp" "root/CMakeFiles/ombrix_platform.dir/platform/posix_sigpipe.cpp.o" "gcc" "root/CMakeFiles/ombrix_platform.dir/platform/posix_sigpipe.cpp.o.d"
  "/work/wt-body/platform/posix_sys.cpp" "root/CMakeFiles/ombrix_platform.dir/platform/posix_sys.cpp.o" "gcc" "root/CMakeFiles/ombrix_platform.dir/platform/posix_sys.cpp.o.d"
  "/work/wt-body/platform/posix_wait_epoll.cpp" "root/CMakeFiles/ombrix_platform.dir/platform/posix_wait_epoll.cpp.o" "gcc" "root/CMakeFiles/ombrix_platform.dir/platform/posix_wait_epoll.cpp.o.d"
  "/work/wt-body/platform/posix_wait_poll.cpp" "root/CMakeFiles/ombrix_platform.dir/platform/posix_wait_poll.cpp.o" "gcc" "root/CMakeFiles/ombrix_platform.dir/platform/posix_wait_poll.cpp.o.d"
  "/work/wt-body/platform/text.cpp" "root/CMakeFiles/ombrix_platform.dir/platform/text.cpp.o" "gcc" "root/CMakeFiles/ombrix_platform.dir/platform/text.cpp.o.d"
  "/work/wt-body/platform/ticks.cpp" "root/CMakeFiles/ombrix_platform.dir/platform/ticks.cpp.o" "gcc" "root/CMakeFiles/ombrix_platform.dir/platform/ticks.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
