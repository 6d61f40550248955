file(REMOVE_RECURSE
  "CMakeFiles/ombrix_mkimage_lib.dir/mkimage/c_source.cpp.o"
  "CMakeFiles/ombrix_mkimage_lib.dir/mkimage/c_source.cpp.o.d"
  "CMakeFiles/ombrix_mkimage_lib.dir/mkimage/pack.cpp.o"
  "CMakeFiles/ombrix_mkimage_lib.dir/mkimage/pack.cpp.o.d"
  "CMakeFiles/ombrix_mkimage_lib.dir/mkimage/walk.cpp.o"
  "CMakeFiles/ombrix_mkimage_lib.dir/mkimage/walk.cpp.o.d"
  "libombrix_mkimage_lib.a"
  "libombrix_mkimage_lib.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/ombrix_mkimage_lib.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
