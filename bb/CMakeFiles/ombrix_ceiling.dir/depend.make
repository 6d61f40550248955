# Empty dependencies file for ombrix_ceiling.
# This may be replaced when dependencies are built.
