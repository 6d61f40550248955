file(REMOVE_RECURSE
  "libombrix_mkimage_lib.a"
)
