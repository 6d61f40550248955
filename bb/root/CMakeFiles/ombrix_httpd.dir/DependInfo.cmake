
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt-body/httpd/body.cpp" "root/CMakeFiles/ombrix_httpd.dir/httpd/body.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/httpd/body.cpp.o.d"
  "/work/wt-body/httpd/body_read.cpp" "root/CMakeFiles/ombrix_httpd.dir/httpd/body_read.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/httpd/body_read.cpp.o.d"
  "/work/wt-body/httpd/choice.cpp" "root/CMakeFiles/ombrix_httpd.dir/httpd/choice.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/httpd/choice.cpp.o.d"
  "/work/wt-body/httpd/chunked.cpp" "root/CMakeFiles/ombrix_httpd.dir/httpd/chunked.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/httpd/chunked.cpp.o.d"
  "/work/wt-body/httpd/coding.cpp" "root/CMakeFiles/ombrix_httpd.dir/httpd/coding.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/httpd/coding.cpp.o.d"
  "/work/wt-body/httpd/conns.cpp" "root/CMakeFiles/ombrix_httpd.dir/httpd/conns.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/httpd/conns.cpp.o.d"
  "/work/wt-body/httpd/console.cpp" "root/CMakeFiles/ombrix_httpd.dir/httpd/console.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/httpd/console.cpp.o.d"
  "/work/wt-body/httpd/content_type.cpp" "root/CMakeFiles/ombrix_httpd.dir/httpd/content_type.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/httpd/content_type.cpp.o.d"
  "/work/wt-body/httpd/embed.cpp" "root/CMakeFiles/ombrix_httpd.dir/httpd/embed.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/httpd/embed.cpp.o.d"
  "/work/wt-body/httpd/lasting.cpp" "root/CMakeFiles/ombrix_httpd.dir/httpd/lasting.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/httpd/lasting.cpp.o.d"
  "/work/wt-body/httpd/listener.cpp" "root/CMakeFiles/ombrix_httpd.dir/httpd/listener.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/httpd/listener.cpp.o.d"
  "/work/wt-body/httpd/log.cpp" "root/CMakeFiles/ombrix_httpd.dir/httpd/log.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/httpd/log.cpp.o.d"
  "/work/wt-body/httpd/loop.cpp" "root/CMakeFiles/ombrix_httpd.dir/httpd/loop.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/httpd/loop.cpp.o.d"
  "/work/wt-body/httpd/parse.cpp" "root/CMakeFiles/ombrix_httpd.dir/httpd/parse.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/httpd/parse.cpp.o.d"
  "/work/wt-body/httpd/pipe.cpp" "root/CMakeFiles/ombrix_httpd.dir/httpd/pipe.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/httpd/pipe.cpp.o.d"
  "/work/wt-body/httpd/request.cpp" "root/CMakeFiles/ombrix_httpd.dir/httpd/request.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/httpd/request.cpp.o.d"
  "/work/wt-body/httpd/resolve.cpp" "root/CMakeFiles/ombrix_httpd.dir/httpd/resolve.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/httpd/resolve.cpp.o.d"
  "/work/wt-body/httpd/response.cpp" "root/CMakeFiles/ombrix_httpd.dir/httpd/response.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/httpd/response.cpp.o.d"
  "/work/wt-body/httpd/run.cpp" "root/CMakeFiles/ombrix_httpd.dir/httpd/run.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/httpd/run.cpp.o.d"
  "/work/wt-body/httpd/validators.cpp" "root/CMakeFiles/ombrix_httpd.dir/httpd/validators.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/httpd/validators.cpp.o.d"
  "/work/wt-body/servlet/form.cpp" "root/CMakeFiles/ombrix_httpd.dir/servlet/form.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/servlet/form.cpp.o.d"
  "/work/wt-body/servlet/header_text.cpp" "root/CMakeFiles/ombrix_httpd.dir/servlet/header_text.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/servlet/header_text.cpp.o.d"
  "/work/wt-body/servlet/multipart.cpp" "root/CMakeFiles/ombrix_httpd.dir/servlet/multipart.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/servlet/multipart.cpp.o.d"
  "/work/wt-body/servlet/output.cpp" "root/CMakeFiles/ombrix_httpd.dir/servlet/output.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/servlet/output.cpp.o.d"
  "/work/wt-body/servlet/params.cpp" "root/CMakeFiles/ombrix_httpd.dir/servlet/params.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/servlet/params.cpp.o.d"
  "/work/wt-body/servlet/printf.cpp" "root/CMakeFiles/ombrix_httpd.dir/servlet/printf.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/servlet/printf.cpp.o.d"
  "/work/wt-body/servlet/registry.cpp" "root/CMakeFiles/ombrix_httpd.dir/servlet/registry.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/servlet/registry.cpp.o.d"
  "/work/wt-body/servlet/request_body.cpp" "root/CMakeFiles/ombrix_httpd.dir/servlet/request_body.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/servlet/request_body.cpp.o.d"
  "/work/wt-body/servlet/request_data.cpp" "root/CMakeFiles/ombrix_httpd.dir/servlet/request_data.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/servlet/request_data.cpp.o.d"
  "/work/wt-body/servlet/response_data.cpp" "root/CMakeFiles/ombrix_httpd.dir/servlet/response_data.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/servlet/response_data.cpp.o.d"
  "/work/wt-body/servlet/session.cpp" "root/CMakeFiles/ombrix_httpd.dir/servlet/session.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/servlet/session.cpp.o.d"
  "/work/wt-body/servlet/store.cpp" "root/CMakeFiles/ombrix_httpd.dir/servlet/store.cpp.o" "gcc" "root/CMakeFiles/ombrix_httpd.dir/servlet/store.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt-body/bb/root/CMakeFiles/ombrix_platform.dir/DependInfo.cmake"
  "/work/wt-body/bb/root/CMakeFiles/ombrix_ramdrive.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
