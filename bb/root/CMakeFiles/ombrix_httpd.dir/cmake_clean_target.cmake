file(REMOVE_RECURSE
  "libombrix_httpd.a"
)
