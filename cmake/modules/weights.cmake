# Model weights manager: HTTP(S) through libcurl, SHA-256 through libcrypto, archives through libarchive.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(LibArchive REQUIRED)
lorsa_add_module(lorsa.weights
  SOURCES src/lorsa/weights.cpp src/lorsa/_src/weights/transfer.cpp src/lorsa/_src/weights/archive.cpp
          src/lorsa/_src/weights/provision.cpp
          src/lorsa/_src/weights/net.cpp
  LIBS CURL::libcurl OpenSSL::Crypto LibArchive::LibArchive ${CMAKE_DL_LIBS})
