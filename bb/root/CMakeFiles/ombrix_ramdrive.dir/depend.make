# Empty dependencies file for ombrix_ramdrive.
# This may be replaced when dependencies are built.
