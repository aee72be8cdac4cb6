# Model weights manager: HTTP(S) through libcurl, SHA-256 through libcrypto, archives through libarchive.
if(NOT TARGET CURL::libcurl)
  find_package(CURL REQUIRED)
endif()
if(NOT TARGET OpenSSL::Crypto)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
endif()
if(NOT TARGET LibArchive::LibArchive)
  find_package(LibArchive REQUIRED)
endif()
lorsa_add_module(lorsa.weights
  SOURCES src/lorsa/weights.cpp src/lorsa/weights_transfer.cpp src/lorsa/weights_archive.cpp
          src/lorsa/weights_provision.cpp
          src/lorsa/weights_net.cpp
  LIBS CURL::libcurl OpenSSL::Crypto LibArchive::LibArchive ${CMAKE_DL_LIBS})
