# Run primitives: state machine, frame queue, heartbeat, retry.
lorsa_add_module(lorsa.runtime.phase_keeper SOURCES src/lorsa/runtime/phase_keeper.cpp)
lorsa_add_module(lorsa.runtime.backpressure SOURCES src/lorsa/runtime/backpressure.cpp)
lorsa_add_module(lorsa.runtime.heartbeat SOURCES src/lorsa/runtime/heartbeat.cpp)
lorsa_add_module(lorsa.runtime.recovery SOURCES src/lorsa/runtime/recovery.cpp)
