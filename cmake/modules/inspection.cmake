# Inspection bases and registry of the host package.
lorsa_add_module(lorsa.inspection.base SOURCES src/lorsa/inspection/base.cpp)
lorsa_add_module(lorsa.inspection.registry SOURCES src/lorsa/inspection/registry.cpp)
# Colour inspector and its companions.
lorsa_add_module(lorsa.inspection.modules.color.analyzer SOURCES src/lorsa/inspection/modules/color/analyzer.cpp)
lorsa_add_module(lorsa.inspection.modules.color.overlay SOURCES src/lorsa/inspection/modules/color/overlay.cpp)
lorsa_add_module(lorsa.inspection.modules.color.inspector SOURCES src/lorsa/inspection/modules/color/inspector.cpp)
# GPU memory guard.
lorsa_add_module(lorsa.inspection.vram_sentry SOURCES src/lorsa/inspection/vram_sentry.cpp)
# Blob counter.
lorsa_add_module(lorsa.inspection.modules.count.counter SOURCES src/lorsa/inspection/modules/count/counter.cpp)
# D-FINE detector runner.
lorsa_add_module(lorsa.inspection.detect.detector_host SOURCES src/lorsa/inspection/detect/detector_host.cpp)
# Detection crops.
lorsa_add_module(lorsa.inspection.modules.object_detect.crop SOURCES src/lorsa/inspection/modules/object_detect/crop.cpp)
