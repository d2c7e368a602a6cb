# Windows with Clang and LLD over the mingw-w64 headers and import libraries
# of the triplet KO_TRIPLET (set by the preset). No C run-time comes with it:
# programs link the project's own (crt/), which needs KERNEL32.dll alone.
set(CMAKE_SYSTEM_NAME Windows)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${KO_TRIPLET}")
string(REPLACE "-w64-mingw32" "-w64-windows-gnu" KO_CLANG_TARGET "${KO_TRIPLET}")
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${KO_CLANG_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${KO_CLANG_TARGET})
set(CMAKE_AR llvm-ar)
set(CMAKE_RANLIB llvm-ranlib)
# The mingw-w64 headers and import libraries, and none of the host's.
set(CMAKE_SYSROOT /usr/${KO_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${KO_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Test programs cannot link before the project's run-time exists.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# The headers' plain printf and puts, not their inline wrappers over the
# shared run-time's stream functions. No exceptions.
# 32-bit Windows unwinds without tables, so none are made there.
# 64-bit Windows needs them for every function that calls another, to walk
# its stack (the system's exception dispatch, debuggers), so they stay.
set(KO_CLANG_FLAGS "-D__USE_MINGW_ANSI_STDIO=0")
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
  string(APPEND KO_CLANG_FLAGS " -fno-asynchronous-unwind-tables -fno-unwind-tables")
endif()
set(CMAKE_C_FLAGS_INIT "${KO_CLANG_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${KO_CLANG_FLAGS} -fno-exceptions -fno-rtti")
# Programs as small as their content allows: optimised for size, unused
# sections dropped, no symbols.
foreach(lang C CXX)
  set(CMAKE_${lang}_FLAGS_RELEASE "-Os -DNDEBUG" CACHE STRING "Flags for Release builds")
endforeach()
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -nostdlib -Wl,--gc-sections -s")
set(KO_RUNTIME own)
