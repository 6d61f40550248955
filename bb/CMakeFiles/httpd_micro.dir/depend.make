# Empty dependencies file for httpd_micro.
# This may be replaced when dependencies are built.
