# 64-bit Windows with MinGW-w64 GCC; runs under 64-bit Wine.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(KO_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-gcc.cmake)
set(KO_TOOLCHAIN mingw-x86_64)
set(KO_WINE_ARCH win64)
