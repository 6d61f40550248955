# Empty compiler generated dependencies file for alloc_count.
# This may be replaced when dependencies are built.
