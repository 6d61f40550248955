# Empty dependencies file for ombrix_platform.
# This may be replaced when dependencies are built.
