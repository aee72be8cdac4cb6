# Anomaly inspection: coreset memory bank, patch features, heat-map overlays, preview jobs.
lorsa_add_module(lorsa.inspection.modules.patchcore.coreset SOURCES src/lorsa/inspection/modules/patchcore/coreset.cpp)
lorsa_add_module(lorsa.inspection.modules.patchcore.patch_library SOURCES src/lorsa/inspection/modules/patchcore/patch_library.cpp)
lorsa_add_module(lorsa.inspection.modules.anomaly.defect_tint SOURCES src/lorsa/inspection/modules/anomaly/defect_tint.cpp)
lorsa_add_module(lorsa.inspection.modules.anomaly.feature SOURCES src/lorsa/inspection/modules/anomaly/feature.cpp)
lorsa_add_module(lorsa.inspection.modules.crane.overlay SOURCES src/lorsa/inspection/modules/crane/overlay.cpp)
lorsa_add_module(lorsa.inspection.modules.ovald.peek_tasks SOURCES src/lorsa/inspection/modules/ovald/peek_tasks.cpp)
lorsa_add_module(lorsa.inspection.modules.patchcore.backbone SOURCES src/lorsa/inspection/modules/patchcore/backbone.cpp)
