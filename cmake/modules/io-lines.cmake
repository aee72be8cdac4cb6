# Triggers and result outputs that need no field bus.
lorsa_add_module(lorsa.io.trigger.software SOURCES src/lorsa/io/trigger/software.cpp)
lorsa_add_module(lorsa.io.trigger.hardware SOURCES src/lorsa/io/trigger/hardware.cpp)
lorsa_add_module(lorsa.io.sink.relay_sink SOURCES src/lorsa/io/sink/relay_sink.cpp)
lorsa_add_module(lorsa.io.sink.ledger_feed SOURCES src/lorsa/io/sink/ledger_feed.cpp)
