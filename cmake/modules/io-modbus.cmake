# Triggers and result outputs over Modbus TCP.
lorsa_add_module(lorsa.io._fieldbus_shim SOURCES src/lorsa/io/_fieldbus_shim.cpp)
find_package(ZLIB REQUIRED)
lorsa_add_module(lorsa.io.sink.plc_word_sink SOURCES src/lorsa/io/sink/plc_word_sink.cpp LIBS ZLIB::ZLIB)
lorsa_add_module(lorsa.io.trigger.coil_watch SOURCES src/lorsa/io/trigger/coil_watch.cpp)
