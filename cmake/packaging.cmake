# pkg-config file and CMake package for installed copies.
