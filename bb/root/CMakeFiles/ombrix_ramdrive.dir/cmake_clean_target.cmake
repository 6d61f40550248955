file(REMOVE_RECURSE
  "libombrix_ramdrive.a"
)
