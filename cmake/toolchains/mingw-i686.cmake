# 32-bit Windows with MinGW-w64 GCC against the system's shared C run-time
# msvcrt.dll; runs under 32-bit Wine.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(KO_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-gcc.cmake)
set(KO_TOOLCHAIN mingw-i686)
set(KO_WINE_ARCH win32)
