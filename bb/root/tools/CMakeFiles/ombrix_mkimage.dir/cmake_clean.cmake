file(REMOVE_RECURSE
  "CMakeFiles/ombrix_mkimage.dir/mkimage/gzip.cpp.o"
  "CMakeFiles/ombrix_mkimage.dir/mkimage/gzip.cpp.o.d"
  "CMakeFiles/ombrix_mkimage.dir/mkimage/main.cpp.o"
  "CMakeFiles/ombrix_mkimage.dir/mkimage/main.cpp.o.d"
  "ombrix-mkimage"
  "ombrix-mkimage.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/ombrix_mkimage.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
