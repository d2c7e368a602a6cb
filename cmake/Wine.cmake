# Windows programs run under Wine, in a prefix of this build's own, through
# the build's wine-run wrapper (which is also CMake's cross-compiling emulator),
# with the toolchain's DLL folder on WINEPATH for libwinpthread-1.dll.
# A 32-bit build keeps a 32-bit prefix. Plain `wine` makes a 64-bit (WoW64)
# prefix that runs 32- and 64-bit programs alike, but with WINEPATH set it
# cannot start a 64-bit program there ("could not load kernel32.dll", Wine 8),
# so a 64-bit build runs its programs with Wine's 64-bit loader, which can.
set(KO_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
# Wine's loaders and servers, which every process of a prefix runs as.
set(KO_WINE_DIR /usr/lib/wine)
set(KO_WINE_PATH /usr/${KO_TRIPLET}/lib)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(KO_WINE_ARCH "export WINEARCH=win32")
  set(KO_WINE wine)
else()
  set(KO_WINE_ARCH "# The default prefix, 64-bit.")
  set(KO_WINE ${KO_WINE_DIR}/wine64)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${CMAKE_BINARY_DIR}/wine-run
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
  @ONLY)
set(KO_RUN_COMMAND ${CMAKE_BINARY_DIR}/wine-run)
