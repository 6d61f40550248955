# Empty compiler generated dependencies file for demo_servlets.
# This may be replaced when dependencies are built.
