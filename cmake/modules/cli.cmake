# Command line: language switch, io field-test actions, texts and guides. The image writer and
# the trigger's HTTP client are modules of their own, so the command tree loads without OpenCV
# and libcurl.
lorsa_add_module(lorsa.cmd_lang SOURCES src/lorsa/cmd_lang.cpp)
lorsa_add_module(lorsa.cmd_devices SOURCES src/lorsa/cmd_devices.cpp)
lorsa_add_module(lorsa.cmd_guides SOURCES src/lorsa/cmd_guides.cpp)
lorsa_add_module(lorsa.trainguide SOURCES src/lorsa/trainguide.cpp)
lorsa_add_module(lorsa._cmd_imwrite SOURCES src/lorsa/_cmd_imwrite.cpp)
find_package(CURL REQUIRED)
lorsa_add_module(lorsa._cmd_http SOURCES src/lorsa/_cmd_http.cpp LIBS CURL::libcurl)
lorsa_add_module(lorsa.cmd_hangul SOURCES src/lorsa/cmd_hangul.cpp)
