# Linux with Debian's cross GCC for the triplet KO_TRIPLET (set by the preset),
# against that triplet's own headers and libraries.
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${KO_TRIPLET}")
set(CMAKE_C_COMPILER ${KO_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KO_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${KO_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
