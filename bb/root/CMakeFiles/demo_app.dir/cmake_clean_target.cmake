file(REMOVE_RECURSE
  "libdemo_app.a"
)
