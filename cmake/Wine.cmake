# Windows programs run under Wine, in a prefix of this build's own, through
# the build's wine-run wrapper (which is also CMake's cross-compiling emulator).
# Plain `wine` makes a 64-bit (WoW64) prefix that runs 32- and 64-bit programs
# alike; a 32-bit build keeps a 32-bit prefix, the setting it was proven in.
set(KO_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(KO_WINE_PATH /usr/${KO_TRIPLET}/lib)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(KO_WINE_ARCH win64)
else()
  set(KO_WINE_ARCH win32)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${CMAKE_BINARY_DIR}/wine-run
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
  @ONLY)
set(KO_RUN_COMMAND ${CMAKE_BINARY_DIR}/wine-run)
