# The platform layer's sources for the target system, for every project
# that builds it (the main build, the fuzz targets).  Given PLAT_ROOT, the
# repository root, sets PLAT_SOURCES, PLAT_FEATURES (definitions for those
# sources) and PLAT_LIBRARIES.  On Windows: Winsock 2.  On POSIX: finds which
# calls beyond POSIX the host offers; each one missing (or all of them, with
# HTTPD_POSIX_PORTABLE) takes its portable fallback, and the readiness wait
# is epoll where it exists, poll otherwise.
include(CheckCXXSymbolExists)

# What both socket layers share (addresses, the calls through the table)
# comes first; then the target system's own files.
set(PLAT_SOURCES ${PLAT_ROOT}/platform/net_common.cpp ${PLAT_ROOT}/platform/text.cpp
    ${PLAT_ROOT}/platform/ticks.cpp)
set(PLAT_FEATURES "")
set(PLAT_LIBRARIES "")
if(WIN32)
  list(APPEND PLAT_SOURCES ${PLAT_ROOT}/platform/win32_net.cpp ${PLAT_ROOT}/platform/win32_sys.cpp
       ${PLAT_ROOT}/platform/win32_console.cpp ${PLAT_ROOT}/platform/win32_file.cpp)
  set(PLAT_LIBRARIES ws2_32 bcrypt)
  return()
endif()
list(APPEND PLAT_SOURCES ${PLAT_ROOT}/platform/posix_net.cpp ${PLAT_ROOT}/platform/posix_wait_poll.cpp
     ${PLAT_ROOT}/platform/posix_sys.cpp ${PLAT_ROOT}/platform/posix_console.cpp
     ${PLAT_ROOT}/platform/posix_sigpipe.cpp ${PLAT_ROOT}/platform/posix_file.cpp)

# name|symbol|header
set(_plat_checks
  "EPOLL|epoll_create1|sys/epoll.h"
  "EVENTFD|eventfd|sys/eventfd.h"
  "ACCEPT4|accept4|sys/socket.h"
  "SOCK_CLOEXEC|SOCK_CLOEXEC|sys/socket.h"
  "MSG_MORE|MSG_MORE|sys/socket.h"
  "MSG_NOSIGNAL|MSG_NOSIGNAL|sys/socket.h"
  "GETRANDOM|getrandom|sys/random.h"
  "SIGNALFD|signalfd|sys/signalfd.h"
  "SPLICE|vmsplice|fcntl.h"
  "MADV_HUGEPAGE|MADV_HUGEPAGE|sys/mman.h"
  "SIOCOUTQ|SIOCOUTQ|linux/sockios.h")
foreach(check ${_plat_checks})
  string(REPLACE "|" ";" _c "${check}")
  list(GET _c 0 _name)
  list(GET _c 1 _symbol)
  list(GET _c 2 _header)
  if(HTTPD_POSIX_PORTABLE)
    set(PLAT_HAVE_${_name} 0)
  else()
    check_cxx_symbol_exists(${_symbol} ${_header} PLAT_HAVE_${_name})
  endif()
  if(PLAT_HAVE_${_name})
    list(APPEND PLAT_FEATURES PLAT_HAVE_${_name}=1)
  endif()
endforeach()

# getentropy is the portable random source (macOS, the BSDs, glibc); the
# portable build uses it too.  Unnamed semaphores exist on macOS but fail.
check_cxx_symbol_exists(getentropy "unistd.h;sys/random.h" PLAT_HAVE_GETENTROPY)
if(PLAT_HAVE_GETENTROPY)
  list(APPEND PLAT_FEATURES PLAT_HAVE_GETENTROPY=1)
endif()
if(NOT HTTPD_POSIX_PORTABLE AND NOT APPLE)
  check_cxx_symbol_exists(sem_init semaphore.h PLAT_HAVE_SEM_INIT)
  if(PLAT_HAVE_SEM_INIT)
    list(APPEND PLAT_FEATURES PLAT_HAVE_SEM_INIT=1)
  endif()
endif()
if(PLAT_HAVE_EPOLL)
  list(APPEND PLAT_SOURCES ${PLAT_ROOT}/platform/posix_wait_epoll.cpp)
endif()
if(PLAT_HAVE_SPLICE)
  list(APPEND PLAT_SOURCES ${PLAT_ROOT}/platform/posix_pipe.cpp)
endif()
message(STATUS "Platform layer: ${PLAT_FEATURES}")
