file(REMOVE_RECURSE
  "CMakeFiles/ombrix_ceiling.dir/ceiling.c.o"
  "CMakeFiles/ombrix_ceiling.dir/ceiling.c.o.d"
  "ceiling"
  "ceiling.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang C)
  include(CMakeFiles/ombrix_ceiling.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
