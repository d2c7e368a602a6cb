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
# oldest it starts that meets the baseline of the target's Debian port. It is
# not qemu's default, its most capable one. docs/targets.md says where it
# cannot be (ppc64, s390x). Every emulated build's preset names one, but
# where qemu has only the one (hppa). A native build whose oldest processor
# the host is not (i386: i686 without SSE) also runs once under qemu-user on
# that model, with the host's libraries (KO_OLDEST_CPU_COMMAND).
set(KO_QEMU_MODEL "" CACHE STRING "qemu-user's -cpu model: the oldest that meets the target's Debian baseline")
# A model below that baseline (KO_QEMU_BELOW_MODEL), where qemu has one
# that stops the program with a signal: the archive test requires it to stop
# there on an illegal instruction. Where qemu-user runs every instruction
# whatever the model (KO_QEMU_ENFORCED OFF: s390x), it requires the program
# to run there instead. The archive's README.txt then says no model is
# enforced, until qemu does and the test fails.
set(KO_QEMU_BELOW_MODEL "" CACHE STRING "qemu-user's -cpu model below the target's baseline, where it has one")
option(KO_QEMU_ENFORCED "Whether qemu-user stops the program on a model below the target's baseline" ON)
if(KO_RUNNER STREQUAL "qemu" OR KO_QEMU_MODEL)
  set(KO_QEMU_CPU ${CMAKE_SYSTEM_PROCESSOR} CACHE STRING "qemu-user's name for the target's processor")
endif()
# The Debian kernels of the target's architecture that its static program
# and contract test also boot on, under full-system qemu, beside the runner
# above. KO_KERNELS comes from the preset and holds names in
# harness/kernel.py. Its table says each one's machine, processor model,
# console and processor count. KO_KERNEL_RUNS is the number of runs of the
# program in each boot.
set(KO_KERNELS "" CACHE STRING "Debian kernels the programs also boot on under full-system qemu")
set(KO_KERNEL_RUNS 50 CACHE STRING "Runs of the program in each full-system boot")

# ko_qemu_command(out sysroot): qemu-user for the target's processor on its
# model, finding the loader and libraries under sysroot.
function(ko_qemu_command out sysroot)
  set(command qemu-${KO_QEMU_CPU})
  if(KO_QEMU_MODEL)
    list(APPEND command -cpu ${KO_QEMU_MODEL})
  endif()
  set(${out} ${command} -L ${sysroot} PARENT_SCOPE)
endfunction()

# ko_qemu_sysroot(out): the cross compiler's sysroot, or a folder of this
# build whose lib is the sysroot's KO_QEMU_LIB. The loader the program names,
# and its libraries, are found there, and a static program runs the same way.
function(ko_qemu_sysroot out)
  set(sysroot /usr/${KO_TRIPLET})
  if(KO_QEMU_LIB)
    set(sysroot ${CMAKE_BINARY_DIR}/sysroot)
    file(MAKE_DIRECTORY ${sysroot})
    file(CREATE_LINK /usr/${KO_TRIPLET}/${KO_QEMU_LIB} ${sysroot}/lib SYMBOLIC)
  endif()
  set(${out} ${sysroot} PARENT_SCOPE)
endfunction()

set(KO_RUN_COMMAND)
set(KO_OLDEST_CPU_COMMAND)
if(KO_RUNNER STREQUAL "wine")
  include(${CMAKE_CURRENT_LIST_DIR}/Wine.cmake)
elseif(KO_RUNNER STREQUAL "qemu")
  # Where the sysroot keeps this ABI's libraries under another name than
  # lib (a multilib's lib32), qemu's prefix is a folder whose lib is that one.
  set(KO_QEMU_LIB "" CACHE STRING "The sysroot's folder of this ABI's libraries, where it is not lib")
  ko_qemu_sysroot(sysroot)
  ko_qemu_command(KO_RUN_COMMAND ${sysroot})
elseif(KO_RUNNER STREQUAL "node")
  find_program(KO_NODE node REQUIRED)
  set(KO_RUN_COMMAND ${KO_NODE})
elseif(KO_RUNNER STREQUAL "host")
  if(KO_QEMU_MODEL)
    ko_qemu_command(KO_OLDEST_CPU_COMMAND /)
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

# The target's ABI in the words its users know (KO_ABI_WORDS: "32-bit SPARC,
# big-endian, glibc"). They come from the facts above and the compiler's own
# definitions for this ABI: the processor family by CMake's name for the
# processor, ARM's float calling convention, MIPS's ABI and release 6.
set(KO_FAMILY_NAMES "^(x86_64|i.86)$=x86" "^(arm|aarch64)=ARM" "^riscv=RISC-V" "^powerpc=PowerPC"
  "^s390=IBM Z" "^mips=MIPS" "^sparc=SPARC" "^alpha=Alpha" "^hppa=PA-RISC" "^m68k=Motorola 68000")
# The architecture levels a compiler may define a macro of, newest first.
set(KO_LEVEL_MACROS "_ARCH_PWR10=POWER10" "_ARCH_PWR9=POWER9" "_ARCH_PWR8=POWER8" "_ARCH_PWR7=POWER7"
  "_ARCH_PWR6=POWER6" "_ARCH_PWR5X=POWER5+" "_ARCH_PWR5=POWER5" "_ARCH_PWR4=POWER4"
  "_PA_RISC2_0=PA-RISC 2.0" "_PA_RISC1_1=PA-RISC 1.1" "__alpha_ev6__=EV6" "__alpha_ev5__=EV5" "__alpha_ev4__=EV4")

# ko_first_match(out text pairs...): the name of the first "pattern=name"
# pair whose pattern matches text; "" for none.
function(ko_first_match out text)
  foreach(pair ${ARGN})
    string(REGEX REPLACE "=.*" "" pattern "${pair}")
    if(text MATCHES "${pattern}")
      string(REGEX REPLACE "^[^=]*=" "" name "${pair}")
      set(${out} "${name}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# ko_compiler(out args...): what the C compiler, run as the build runs it,
# writes to standard output for args, in the C locale; out_ERROR its
# standard error, out_STATUS its status.
function(ko_compiler out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${CMAKE_C_COMPILER} ${KO_COMPILER_FLAGS} ${ARGN}
    OUTPUT_VARIABLE output ERROR_VARIABLE error RESULT_VARIABLE status)
  set(${out} "${output}" PARENT_SCOPE)
  set(${out}_ERROR "${error}" PARENT_SCOPE)
  set(${out}_STATUS "${status}" PARENT_SCOPE)
endfunction()

# ko_abi_words(out defined): KO_ABI_WORDS from the compiler's macros.
function(ko_abi_words out defined)
  ko_first_match(family "${CMAKE_SYSTEM_PROCESSOR}" ${KO_FAMILY_NAMES})
  if(NOT family)
    message(FATAL_ERROR "${CMAKE_SYSTEM_PROCESSOR} has no family name in KO_FAMILY_NAMES")
  endif()
  string(TOLOWER "${CMAKE_C_BYTE_ORDER}" order)
  string(REPLACE "_" "-" order "${order}")
  set(words "${KO_BITS}-bit ${family}, ${order}")
  if(defined MATCHES "#define __ARM_PCS_VFP 1")
    string(APPEND words ", hard float")
  elseif(defined MATCHES "#define __ARM_EABI__ 1")
    string(APPEND words ", soft float")
  endif()
  ko_mips_abi(mips_abi "${defined}")
  if(mips_abi)
    string(APPEND words ", ${mips_abi} ABI")
    if(mips_abi STREQUAL "n32")
      string(APPEND words " (of a 64-bit processor)")
    endif()
  endif()
  if(defined MATCHES "#define __mips_isa_rev 6")
    string(APPEND words ", release 6")
  endif()
  set(${out} "${words}, ${KO_LIBC}" PARENT_SCOPE)
endfunction()

# ko_mips_abi(out defined): o32, n32 or n64 on MIPS; "" elsewhere.
function(ko_mips_abi out defined)
  set(abi "")
  if(defined MATCHES "#define _MIPS_SIM _ABI(O32|N32|64)\n")
    string(TOLOWER "${CMAKE_MATCH_1}" abi)
    string(REGEX REPLACE "^64$" "n64" abi "${abi}")
  endif()
  set(${out} "${abi}" PARENT_SCOPE)
endfunction()

# ko_configured_options(out configured bits): the options `gcc -v` says the
# compiler was configured with (--with-arch=z196), for an ISA of bits where
# its other ABIs have their own (--with-arch-32).
function(ko_configured_options out configured bits)
  set(options "")
  foreach(option arch cpu float fpu fp)
    # One match at a time: CMake's OR evaluates both, and the second clears the first's.
    if(configured MATCHES " (--with-${option}-${bits}=[^ \n]+)")
      list(APPEND options ${CMAKE_MATCH_1})
    elseif(configured MATCHES " (--with-${option}=[^ \n]+)")
      list(APPEND options ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} "${options}" PARENT_SCOPE)
endfunction()

# ko_resolved_options(out defined): the -march and -mcpu GCC resolves for
# this ABI (`-Q --help=target`); Clang has no such listing and gives none.
function(ko_resolved_options out defined)
  ko_compiler(resolved -Q --help=target)
  set(options "")
  if(resolved_STATUS EQUAL 0)
    foreach(option march mcpu)
      if(resolved MATCHES "\n +(-${option}=)[ \t]+([^ \t\n\[]+)\n")
        list(APPEND options "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
      endif()
    endforeach()
  endif()
  # -Q may show a -march its -mcpu's default overrides (m68k's 68000 beside
  # 68020), a pair the compiler rejects. Then only the one that changes none
  # of its macros is its default.
  list(LENGTH options count)
  if(count GREATER 1)
    ko_compiler(together ${options} -Werror -E -x c /dev/null)
    if(NOT together_STATUS EQUAL 0)
      set(pair ${options})
      set(options "")
      foreach(option ${pair})
        ko_compiler(defined_with ${option} -dM -E -x c /dev/null)
        if(defined_with STREQUAL defined)
          list(APPEND options ${option})
        endif()
      endforeach()
    endif()
  endif()
  set(${out} "${options}" PARENT_SCOPE)
endfunction()

# ko_baseline(out defined): the oldest processor the compiler makes code for
# (KO_BASELINE), as the compiler says it. First the options it was
# configured with, for this ABI (n32 is of the 64-bit ISA); else its -march
# and -mcpu for this ABI; else the newest architecture level it defines a
# macro of.
function(ko_baseline out defined)
  get_filename_component(compiler "${CMAKE_C_COMPILER}" REALPATH)
  get_filename_component(compiler "${compiler}" NAME)
  string(STRIP "${compiler} ${KO_TARGET_FLAGS}" compiler)
  ko_compiler(version -v)
  if(NOT version_STATUS EQUAL 0)
    message(FATAL_ERROR "${compiler} -v failed: ${version_ERROR}")
  endif()
  set(isa_bits ${KO_BITS})
  ko_mips_abi(mips_abi "${defined}")
  if(mips_abi STREQUAL "n32")
    set(isa_bits 64)
  endif()
  ko_configured_options(configured "${version_ERROR}" ${isa_bits})
  ko_resolved_options(resolved "${defined}")
  set(level "")
  foreach(pair ${KO_LEVEL_MACROS})
    string(REGEX REPLACE "=.*" "" macro "${pair}")
    if(defined MATCHES "#define ${macro} 1\n" AND NOT level)
      string(REGEX REPLACE "^[^=]*=" "" level "${pair}")
      set(level_macro ${macro})
    endif()
  endforeach()
  if(configured)
    list(JOIN configured " " options)
    set(baseline "${options}, as ${compiler} -v says it was configured")
  elseif(resolved)
    list(JOIN resolved " " options)
    set(baseline "${options}, the default of ${compiler} (-Q --help=target)")
  elseif(level)
    set(baseline "${level}, as ${compiler} defines ${level_macro}")
  else()
    set(baseline "the default of ${compiler}, which names none (-v, -Q --help=target)")
  endif()
  set(${out} "the compiler's baseline or newer: ${baseline}" PARENT_SCOPE)
endfunction()

if(KO_ELF)
  # The compiler as the build runs it: its first argument holds the flags
  # that pick the ABI (the toolchain's KO_TARGET_FLAGS).
  separate_arguments(KO_COMPILER_FLAGS UNIX_COMMAND "${CMAKE_C_COMPILER_ARG1} ${CMAKE_C_FLAGS}")
  ko_compiler(defined -dM -E -x c /dev/null)
  if(NOT defined_STATUS EQUAL 0)
    message(FATAL_ERROR "${CMAKE_C_COMPILER} cannot list its macros: ${defined_ERROR}")
  endif()
  ko_abi_words(KO_ABI_WORDS "${defined}")
  ko_baseline(KO_BASELINE "${defined}")
endif()
