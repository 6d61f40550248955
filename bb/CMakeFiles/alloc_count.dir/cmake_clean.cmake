file(REMOVE_RECURSE
  "CMakeFiles/alloc_count.dir/alloc_count.c.o"
  "CMakeFiles/alloc_count.dir/alloc_count.c.o.d"
  "alloc_count.pdb"
  "alloc_count.so"
)

# Per-language clean rules from dependency scanning.
foreach(lang C)
  include(CMakeFiles/alloc_count.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
