# Foundations: image helpers and per-user folders.
lorsa_add_module(lorsa.utils.imaging SOURCES src/lorsa/utils/imaging.cpp)
lorsa_add_module(lorsa.homepaths SOURCES src/lorsa/homepaths.cpp)
