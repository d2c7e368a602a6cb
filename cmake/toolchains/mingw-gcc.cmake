# Windows with MinGW-w64 GCC for the triplet KO_TRIPLET (set by the preset),
# with the -posix driver (std::thread, winpthreads), against the system's
# shared C run-time msvcrt.dll.
set(CMAKE_SYSTEM_NAME Windows)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${KO_TRIPLET}")
set(CMAKE_C_COMPILER ${KO_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KO_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KO_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${KO_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
