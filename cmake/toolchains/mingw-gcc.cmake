# MinGW-w64 GCC for the Windows target named by KO_MINGW_TRIPLE, with the
# -posix driver (std::thread, winpthreads); included by the per-target files.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${KO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KO_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${KO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
