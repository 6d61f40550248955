# Empty dependencies file for httpd_demo.
# This may be replaced when dependencies are built.
