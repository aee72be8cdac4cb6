# Pushed, folder and file image sources.
lorsa_add_module(lorsa.io.camera.push SOURCES src/lorsa/io/camera/push.cpp src/lorsa/io/camera/push_camera.cpp)
lorsa_add_module(lorsa.io.camera.drop_inbox SOURCES src/lorsa/io/camera/drop_inbox.cpp src/lorsa/io/camera/push_camera.cpp)
lorsa_add_module(lorsa.io.camera.still_reader SOURCES src/lorsa/io/camera/still_reader.cpp)
lorsa_add_module(lorsa.io.camera.videocap_source SOURCES src/lorsa/io/camera/videocap_source.cpp)
