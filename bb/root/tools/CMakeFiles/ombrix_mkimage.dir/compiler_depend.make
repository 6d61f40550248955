# Empty compiler generated dependencies file for ombrix_mkimage.
# This may be replaced when dependencies are built.
