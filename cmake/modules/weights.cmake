# Model weights manager: HTTP(S) through libcurl, SHA-256 through libcrypto, archives through libarchive.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(LibArchive REQUIRED)
lorsa_add_module(lorsa.weights
  SOURCES src/lorsa/weights.cpp src/lorsa/weights_transfer.cpp src/lorsa/weights_archive.cpp
          src/lorsa/weights_provision.cpp
          src/lorsa/weights_net.cpp
  LIBS CURL::libcurl OpenSSL::Crypto LibArchive::LibArchive ${CMAKE_DL_LIBS})
