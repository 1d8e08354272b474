# Empty dependencies file for cloudlink.
# This may be replaced when dependencies are built.
