file(REMOVE_RECURSE
  "libdemo_servlets.a"
)
