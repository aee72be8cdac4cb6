# GenICam camera acquisition.
lorsa_add_module(lorsa.io.camera.cti_finder SOURCES src/lorsa/io/camera/cti_finder.cpp)
lorsa_add_module(lorsa.io.camera._stderr_hush SOURCES src/lorsa/io/camera/_stderr_hush.cpp)
lorsa_add_module(lorsa.io.camera.gentl_grabber SOURCES src/lorsa/io/camera/gentl_grabber.cpp src/lorsa/_src/gentl_grabber/access.cpp src/lorsa/_src/gentl_grabber/pixels.cpp)
lorsa_add_module(lorsa.io.camera.diagnose SOURCES src/lorsa/io/camera/diagnose.cpp)
