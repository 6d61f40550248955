file(REMOVE_RECURSE
  "CMakeFiles/ombrix_ramdrive.dir/ramdrive/check.cpp.o"
  "CMakeFiles/ombrix_ramdrive.dir/ramdrive/check.cpp.o.d"
  "CMakeFiles/ombrix_ramdrive.dir/ramdrive/drive.cpp.o"
  "CMakeFiles/ombrix_ramdrive.dir/ramdrive/drive.cpp.o.d"
  "CMakeFiles/ombrix_ramdrive.dir/ramdrive/files.cpp.o"
  "CMakeFiles/ombrix_ramdrive.dir/ramdrive/files.cpp.o.d"
  "CMakeFiles/ombrix_ramdrive.dir/ramdrive/index.cpp.o"
  "CMakeFiles/ombrix_ramdrive.dir/ramdrive/index.cpp.o.d"
  "CMakeFiles/ombrix_ramdrive.dir/ramdrive/names.cpp.o"
  "CMakeFiles/ombrix_ramdrive.dir/ramdrive/names.cpp.o.d"
  "CMakeFiles/ombrix_ramdrive.dir/ramdrive/pack.cpp.o"
  "CMakeFiles/ombrix_ramdrive.dir/ramdrive/pack.cpp.o.d"
  "CMakeFiles/ombrix_ramdrive.dir/ramdrive/search.cpp.o"
  "CMakeFiles/ombrix_ramdrive.dir/ramdrive/search.cpp.o.d"
  "libombrix_ramdrive.a"
  "libombrix_ramdrive.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/ombrix_ramdrive.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
