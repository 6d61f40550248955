# Empty dependencies file for demo_app.
# This may be replaced when dependencies are built.
