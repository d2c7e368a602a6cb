# Windows programs run under Wine, in a prefix of this build's own, through
# the build's wine-run wrapper (which is also CMake's cross-compiling emulator),
# each program with its DLLs from its own folder only, as on Windows.
# A 32-bit build keeps a 32-bit prefix; a 64-bit build, Wine's default
# 64-bit one, runs its programs with Wine's 64-bit loader.
set(KO_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
# Wine's loaders and servers, which every process of a prefix runs as.
set(KO_WINE_DIR /usr/lib/wine)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(KO_WINE_ARCH win32)
  set(KO_WINE wine)
else()
  set(KO_WINE_ARCH win64)
  set(KO_WINE ${KO_WINE_DIR}/wine64)
endif()
# How long a session's server (wine-run --server, the tests' fixture and the
# scripts' sessions) stays up with no program, in seconds.
set(KO_WINE_SESSION_SECONDS 900)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${CMAKE_BINARY_DIR}/wine-run
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
  @ONLY)
set(KO_RUN_COMMAND ${CMAKE_BINARY_DIR}/wine-run)
