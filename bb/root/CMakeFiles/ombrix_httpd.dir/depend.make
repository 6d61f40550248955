# Empty dependencies file for ombrix_httpd.
# This may be replaced when dependencies are built.
