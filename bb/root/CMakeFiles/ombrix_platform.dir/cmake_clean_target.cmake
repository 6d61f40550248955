file(REMOVE_RECURSE
  "libombrix_platform.a"
)
