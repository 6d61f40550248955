# ombrix_add_site(<target> <dir> [ROOT <name>] [NAME <symbol>] [TOOL <path>])
#
# Embeds the directory <dir> into <target> at build time: ombrix-mkimage
# packs it into a RAM drive image under the served root directory <name>
# (default www) and writes it as C source defining
#     const unsigned char <symbol>[];   const unsigned long <symbol>_size;
# (default symbol ombrix_site) with C linkage.  The source is compiled into
# <target>, and the header <symbol>.h that declares both is on its include
# path, so that the program serves the site with no file at run time:
#     #include "ombrix_site.h"
#     fs_mount(ombrix_site, 1);          // write-protected, never written
#     httpd_run("www", 32768, 2048);
# The image is rebuilt when a file under <dir> or the tool changes.  The
# tool is TOOL when given, else the target ombrix::mkimage (this project's
# build or an installed package that exports it), else ombrix-mkimage found
# on the PATH.  Self-contained: needs nothing else of this project.
include_guard(GLOBAL)

function(ombrix_add_site target dir)
  cmake_parse_arguments(PARSE_ARGV 2 SITE "" "ROOT;NAME;TOOL" "")
  if(SITE_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ombrix_add_site: unknown arguments ${SITE_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "ombrix_add_site: ${target} is not a target")
  endif()
  if(NOT SITE_NAME)
    set(SITE_NAME ombrix_site)
  endif()
  if(NOT SITE_NAME MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "ombrix_add_site: NAME ${SITE_NAME} is not a C identifier")
  endif()
  if(NOT SITE_ROOT)
    set(SITE_ROOT www)
  endif()
  get_filename_component(dir "${dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT IS_DIRECTORY "${dir}")
    message(FATAL_ERROR "ombrix_add_site: ${dir} is not a directory")
  endif()

  set(tool_depends "")
  if(SITE_TOOL)
    set(tool "${SITE_TOOL}")
  elseif(TARGET ombrix::mkimage)
    set(tool "$<TARGET_FILE:ombrix::mkimage>")
    get_target_property(real ombrix::mkimage ALIASED_TARGET)
    if(real)
      set(tool_depends ${real})
    endif()
  else()
    find_program(OMBRIX_MKIMAGE_PROGRAM ombrix-mkimage)
    if(NOT OMBRIX_MKIMAGE_PROGRAM)
      message(FATAL_ERROR "ombrix_add_site: ombrix-mkimage not found (give TOOL or put it on the PATH)")
    endif()
    set(tool "${OMBRIX_MKIMAGE_PROGRAM}")
  endif()

  # Files added or removed under <dir> are seen at the next build.
  file(GLOB_RECURSE site_files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/ombrix_site/${target}")
  set(source "${out_dir}/${SITE_NAME}.c")
  set(header "${out_dir}/${SITE_NAME}.h")
  file(MAKE_DIRECTORY "${out_dir}")
  file(CONFIGURE OUTPUT "${header}" CONTENT
"/* The site packed from @dir@ by ombrix_add_site: a RAM drive image to be
 * mounted write-protected with fs_mount(@SITE_NAME@, 1) and served with the
 * root directory \"@SITE_ROOT@\". */
#ifndef OMBRIX_SITE_@SITE_NAME@_H
#define OMBRIX_SITE_@SITE_NAME@_H
#ifdef __cplusplus
extern \"C\" {
#endif
extern const unsigned char @SITE_NAME@[];
extern const unsigned long @SITE_NAME@_size;
#ifdef __cplusplus
}
#endif
#define @SITE_NAME@_root \"@SITE_ROOT@\"
#endif
" @ONLY)

  add_custom_command(OUTPUT "${source}"
    COMMAND "${tool}" --root "${SITE_ROOT}" --c-source "${SITE_NAME}" -o "${source}" "${dir}"
    DEPENDS ${site_files} ${tool_depends}
    COMMENT "Packing ${dir} into ${SITE_NAME}"
    VERBATIM)
  # The source is C and C++ alike; where C is not enabled (languages are
  # enabled per directory) it compiles as C++.
  if(NOT CMAKE_C_COMPILER_LOADED)
    set_source_files_properties("${source}" PROPERTIES LANGUAGE CXX)
  endif()
  target_sources(${target} PRIVATE "${source}" "${header}")
  target_include_directories(${target} PRIVATE "${out_dir}")
endfunction()
