# Bases and records of the host package.
lorsa_add_module(lorsa.schemas.common SOURCES src/lorsa/schemas/common.cpp)
lorsa_add_module(lorsa.io.camera.base SOURCES src/lorsa/io/camera/base.cpp)
lorsa_add_module(lorsa.io.trigger.base SOURCES src/lorsa/io/trigger/base.cpp)
lorsa_add_module(lorsa.io.sink.base SOURCES src/lorsa/io/sink/base.cpp)
# The line server's reader of trigger requests.
lorsa_add_module(lorsa._door SOURCES src/lorsa/_door.cpp)
