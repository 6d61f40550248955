file(REMOVE_RECURSE
  "CMakeFiles/ombrix_platform.dir/platform/net_common.cpp.o"
  "CMakeFiles/ombrix_platform.dir/platform/net_common.cpp.o.d"
  "CMakeFiles/ombrix_platform.dir/platform/posix_console.cpp.o"
  "CMakeFiles/ombrix_platform.dir/platform/posix_console.cpp.o.d"
  "CMakeFiles/ombrix_platform.dir/platform/posix_file.cpp.o"
  "CMakeFiles/ombrix_platform.dir/platform/posix_file.cpp.o.d"
  "CMakeFiles/ombrix_platform.dir/platform/posix_net.cpp.o"
  "CMakeFiles/ombrix_platform.dir/platform/posix_net.cpp.o.d"
  "CMakeFiles/ombrix_platform.dir/platform/posix_pipe.cpp.o"
  "CMakeFiles/ombrix_platform.dir/platform/posix_pipe.cpp.o.d"
  "CMakeFiles/ombrix_platform.dir/platform/posix_sigpipe.cpp.o"
  "CMakeFiles/ombrix_platform.dir/platform/posix_sigpipe.cpp.o.d"
  "CMakeFiles/ombrix_platform.dir/platform/posix_sys.cpp.o"
  "CMakeFiles/ombrix_platform.dir/platform/posix_sys.cpp.o.d"
  "CMakeFiles/ombrix_platform.dir/platform/posix_wait_epoll.cpp.o"
  "CMakeFiles/ombrix_platform.dir/platform/posix_wait_epoll.cpp.o.d"
  "CMakeFiles/ombrix_platform.dir/platform/posix_wait_poll.cpp.o"
  "CMakeFiles/ombrix_platform.dir/platform/posix_wait_poll.cpp.o.d"
  "CMakeFiles/ombrix_platform.dir/platform/text.cpp.o"
  "CMakeFiles/ombrix_platform.dir/platform/text.cpp.o.d"
  "CMakeFiles/ombrix_platform.dir/platform/ticks.cpp.o"
  "CMakeFiles/ombrix_platform.dir/platform/ticks.cpp.o.d"
  "libombrix_platform.a"
  "libombrix_platform.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/ombrix_platform.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
