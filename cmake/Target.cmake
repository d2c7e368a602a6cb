# What this build's target is, said by its preset and toolchain file: the
# facts that decide which deliverables it makes, how its programs run and what
# the tests expect of them. All of it goes into the build's manifest.

# The build's one name: its preset's (the top CMakeLists.txt's default is the
# host build of a plain `cmake -B`).
set(KO_BUILD "host" CACHE STRING "The build's name; each preset gives its own")

# The ABI a cross compiler is asked for: its triplet, and the flags that pick
# another ABI of it (KO_TARGET_FLAGS: -mabi=n32, -m32); empty for the host's.
string(STRIP "${KO_TRIPLET} ${KO_TARGET_FLAGS}" KO_ABI)

# The C library the programs run on.
if(WIN32)
  if(KO_RUNTIME STREQUAL "own")
    set(KO_LIBC own)
  else()
    set(KO_LIBC msvcrt)
  endif()
else()
  set(KO_LIBC glibc CACHE STRING "The target's C library")
endif()

# What a deliverable may need of a target (ko_deliverable's NEEDS):
#   windows       the Win32 headers and calls
#   cxx-runtime   a C run-time and the compiler's own support that come with
#                 the toolchain, enough for C++ that uses C headers only
#   cxx-library   the C++ standard library too (GoogleTest and the
#                 benchmarks need it); a toolchain file without one sets
#                 KO_CXX_LIBRARY OFF
#   own-runtime   no run-time but the project's own (crt/)
# ko_traits(out windows runtime cxx_library): the traits of a target that is
# Windows or not, whose run-time is the project's own ("own") or the
# toolchain's, with or without a C++ library.
function(ko_traits out windows runtime cxx_library)
  set(traits)
  if(windows)
    list(APPEND traits windows)
  endif()
  if(runtime STREQUAL "own")
    list(APPEND traits own-runtime)
  else()
    list(APPEND traits cxx-runtime)
    if(cxx_library)
      list(APPEND traits cxx-library)
    endif()
  endif()
  set(${out} ${traits} PARENT_SCOPE)
endfunction()
if(NOT DEFINED KO_CXX_LIBRARY OR KO_CXX_LIBRARY)
  ko_traits(KO_TRAITS "${WIN32}" "${KO_RUNTIME}" ON)
else()
  ko_traits(KO_TRAITS "${WIN32}" "${KO_RUNTIME}" OFF)
endif()

# How the programs link the C library: dynamic, through the target's loader,
# or static, into a program that has no loader.
set(KO_LINK dynamic CACHE STRING "How the programs link the C library: dynamic or static")
if(NOT KO_LINK MATCHES "^(dynamic|static)$")
  message(FATAL_ERROR "KO_LINK is ${KO_LINK}: dynamic or static")
endif()

# ko_has(out trait...): whether this build's target has every trait.
function(ko_has out)
  foreach(trait ${ARGN})
    if(NOT trait IN_LIST KO_TRAITS)
      set(${out} FALSE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

# How the build's programs run on this machine (KO_RUNNER, from the preset):
#   host     directly (the native build, and i386 on the x86-64 kernel)
#   qemu     qemu-user for the target's processor, with its sysroot
#   wine     Wine, in a prefix of this build's own
#   node     Node.js, for a WebAssembly program and the JavaScript around it
set(KO_RUNNER host CACHE STRING "How the build's programs run: host, qemu, wine or node")
# The processor model qemu-user runs the programs on (KO_QEMU_MODEL): the
# oldest that meets the baseline of the target's Debian port, not qemu's
# default, its most capable one. Every emulated build's preset names one,
# but where qemu has only the one (hppa). A native build whose oldest
# processor the host is not (i386: i686 without SSE) also runs once under
# qemu-user on that model, with the host's libraries (KO_OLDEST_CPU_COMMAND).
set(KO_QEMU_MODEL "" CACHE STRING "qemu-user's -cpu model: the oldest that meets the target's Debian baseline")
if(KO_QEMU_MODEL)
  set(KO_QEMU_MODEL_OPTION -cpu ${KO_QEMU_MODEL})
endif()
if(KO_RUNNER STREQUAL "qemu" OR KO_QEMU_MODEL)
  set(KO_QEMU_CPU ${CMAKE_SYSTEM_PROCESSOR} CACHE STRING "qemu-user's name for the target's processor")
endif()
set(KO_RUN_COMMAND)
set(KO_OLDEST_CPU_COMMAND)
if(KO_RUNNER STREQUAL "wine")
  include(${CMAKE_CURRENT_LIST_DIR}/Wine.cmake)
elseif(KO_RUNNER STREQUAL "qemu")
  # Where the sysroot keeps this ABI's libraries under another name than
  # lib (a multilib's lib32), qemu's prefix is a folder whose lib is that
  # one: the loader the program names, and its libraries, are found there,
  # and a static program runs under the same command.
  set(KO_QEMU_LIB "" CACHE STRING "The sysroot's folder of this ABI's libraries, where it is not lib")
  set(sysroot /usr/${KO_TRIPLET})
  if(KO_QEMU_LIB)
    set(sysroot ${CMAKE_BINARY_DIR}/sysroot)
    file(MAKE_DIRECTORY ${sysroot})
    file(CREATE_LINK /usr/${KO_TRIPLET}/${KO_QEMU_LIB} ${sysroot}/lib SYMBOLIC)
  endif()
  set(KO_RUN_COMMAND qemu-${KO_QEMU_CPU} ${KO_QEMU_MODEL_OPTION} -L ${sysroot})
elseif(KO_RUNNER STREQUAL "node")
  find_program(KO_NODE node REQUIRED)
  set(KO_RUN_COMMAND ${KO_NODE})
elseif(KO_RUNNER STREQUAL "host")
  if(KO_QEMU_MODEL)
    set(KO_OLDEST_CPU_COMMAND qemu-${KO_QEMU_CPU} ${KO_QEMU_MODEL_OPTION} -L /)
  endif()
else()
  message(FATAL_ERROR "KO_RUNNER is ${KO_RUNNER}: host, qemu, wine or node")
endif()
if(KO_RUN_COMMAND)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KO_RUN_COMMAND})
endif()
math(EXPR KO_BITS "${CMAKE_SIZEOF_VOID_P} * 8")

# Whether the target's programs are ELF files: the Linux hardening (PIE,
# RELRO, the stack segment's flags) is made of ELF's parts, which neither a
# Windows file nor a WebAssembly module has.
if(WIN32 OR EMSCRIPTEN)
  set(KO_ELF FALSE)
else()
  set(KO_ELF TRUE)
endif()

# The first Windows of the target's processor, which no deliverable's oldest
# Windows is before: x64 came with XP Professional x64 Edition, 5.2.
if(WIN32 AND KO_BITS EQUAL 64)
  set(KO_WINDOWS_FIRST 5.2)
elseif(WIN32)
  set(KO_WINDOWS_FIRST 0.0)
endif()
