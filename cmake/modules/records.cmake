# Records, product packages, regions of interest and the application context.
# A find module defines its imported targets once, so every list asks for what it links.
find_package(LibArchive REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
lorsa_add_module(lorsa.management.record_vault SOURCES src/lorsa/management/record_vault.cpp src/lorsa/_src/record_vault/history_reader.cpp
  LIBS OpenSSL::Crypto)
lorsa_add_module(lorsa.portability
  SOURCES src/lorsa/portability.cpp src/lorsa/_src/portability/hash.cpp src/lorsa/_src/portability/collect.cpp
          src/lorsa/_src/portability/archive.cpp src/lorsa/_src/portability/export.cpp src/lorsa/_src/portability/stitch.cpp
          src/lorsa/_src/portability/import.cpp
  LIBS LibArchive::LibArchive OpenSSL::Crypto)
lorsa_add_module(lorsa.management.roi SOURCES src/lorsa/management/roi.cpp)
lorsa_add_module(lorsa.appwiring SOURCES src/lorsa/appwiring.cpp)
