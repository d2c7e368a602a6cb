# Linux with Debian's cross GCC for the triplet KO_TRIPLET (set by the preset),
# against that triplet's own headers and libraries. KO_TARGET_FLAGS picks
# another ABI of the same compiler (its multilib, as -mabi=n32 or -m32 does),
# whose processor KO_PROCESSOR then names; otherwise the triplet names it.
set(CMAKE_SYSTEM_NAME Linux)
if(KO_PROCESSOR)
  set(CMAKE_SYSTEM_PROCESSOR ${KO_PROCESSOR})
else()
  string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${KO_TRIPLET}")
endif()
# The flags that pick the ABI are part of the compiler command (CMake keeps
# them as its first argument). So they reach every compile, try_compile and
# link (the driver links), whatever CMAKE_<LANG>_FLAGS a user gives. A user's
# flags replace a toolchain's CMAKE_<LANG>_FLAGS_INIT.
separate_arguments(target_flags UNIX_COMMAND "${KO_TARGET_FLAGS}")
set(CMAKE_C_COMPILER ${KO_TRIPLET}-gcc ${target_flags})
set(CMAKE_CXX_COMPILER ${KO_TRIPLET}-g++ ${target_flags})
set(CMAKE_FIND_ROOT_PATH /usr/${KO_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
