# Inspection bases and registry of the host package.
lorsa_add_module(lorsa.inspection.base SOURCES src/lorsa/inspection/base.cpp)
lorsa_add_module(lorsa.inspection.registry SOURCES src/lorsa/inspection/registry.cpp)
