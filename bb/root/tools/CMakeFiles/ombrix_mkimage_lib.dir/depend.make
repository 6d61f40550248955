# Empty dependencies file for ombrix_mkimage_lib.
# This may be replaced when dependencies are built.
