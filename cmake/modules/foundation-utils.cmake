# Foundations: image helpers and per-user folders.
lorsa_add_module(lorsa.utils.imaging SOURCES src/lorsa/utils/imaging.cpp)
lorsa_add_module(lorsa.homepaths SOURCES src/lorsa/homepaths.cpp)
# The one way to place a file, for the writers written in Python.
lorsa_add_module(lorsa._files SOURCES src/lorsa/_files.cpp)
