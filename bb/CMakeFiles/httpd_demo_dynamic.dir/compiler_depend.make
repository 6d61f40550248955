# Empty compiler generated dependencies file for httpd_demo_dynamic.
# This may be replaced when dependencies are built.
