# Linux on musl, the C library of Debian's musl-tools, with the host's GCC
# pointed at musl's headers, start files and libraries by the driver settings
# file musl ships; KO_TRIPLET (set by the preset) names musl's folders.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KO_TRIPLET)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${KO_TRIPLET}")
set(KO_LIBC musl CACHE STRING "The target's C library")
set(musl_lib /usr/lib/${KO_TRIPLET})

# Musl's driver settings link -static-pie as a program with a loader; a static PIE
# needs musl's start file that relocates the program itself, and no loader.
set(static_pie_settings ${CMAKE_BINARY_DIR}/musl-static-pie.settings)
file(WRITE ${static_pie_settings} "%rename startfile musl_startfile
%rename link musl_link

*startfile:
%{static-pie:${musl_lib}/rcrt1.o ${musl_lib}/crti.o crtbeginS.o%s;:%(musl_startfile)}

*link:
%{static-pie:-static -pie --no-dynamic-linker -z text -nostdlib;:%(musl_link)}
")
# musl's settings are part of the compiler command, as linux-gcc.cmake's ABI
# flags are: no CMAKE_<LANG>_FLAGS of a user's drop musl for glibc. The
# static PIE's settings, in the build folder, change only the link. That
# folder's path may have spaces, which the compiler command cannot quote.
# So they are a link option of every target, try_compile's too, each
# argument quoted as it must be.
set(musl_flags -specs=${musl_lib}/musl-gcc.specs)
set(CMAKE_C_COMPILER ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu-gcc ${musl_flags})
add_link_options(-specs=${static_pie_settings})

# Debian builds no C++ library for musl. The programs use C headers only:
# they compile as C++ with nothing that needs the C++ run-time (no
# exceptions, no RTTI) and link through the C driver, which adds no libstdc++
# (the host's, built for glibc).
set(KO_CXX_LIBRARY OFF)
set(CMAKE_CXX_COMPILER ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu-g++ ${musl_flags} -fno-exceptions -fno-rtti)
# The C driver's command, with the settings each quoted.
list(TRANSFORM musl_flags REPLACE "(.+)" "\"\\1\"" OUTPUT_VARIABLE quoted)
list(JOIN quoted " " quoted)
set(CMAKE_CXX_LINK_EXECUTABLE
  "${CMAKE_SYSTEM_PROCESSOR}-linux-gnu-gcc ${quoted} <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
