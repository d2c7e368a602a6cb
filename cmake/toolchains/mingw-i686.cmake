# 32-bit Windows with MinGW-w64 GCC, the -posix driver (std::thread, winpthreads),
# against the system's shared C run-time msvcrt.dll.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(KO_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${KO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KO_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${KO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(KO_TOOLCHAIN mingw-i686)
set(KO_WINE_ARCH win32)
