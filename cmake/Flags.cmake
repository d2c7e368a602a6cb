# What every program of the project gets, deliverable, test or benchmark:
# warnings as errors, reproducible output, the run-time it links and, on
# Linux, the hardening (ko_program).

find_package(Threads REQUIRED)

# Warnings are errors on our own code, on every toolchain.
set(KO_WARNINGS -Wall -Wextra -Wformat=2 -Wconversion -Wsign-conversion -Wshadow -Werror)

# No build folder or source folder in the output: two builds of the same
# sources in different folders give the same bytes.
set(KO_REPRODUCIBLE -ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)

# A toolchain that brings no C run-time of its own links the project's.
if(KO_RUNTIME STREQUAL "own")
  add_subdirectory(${CMAKE_SOURCE_DIR}/crt ${CMAKE_BINARY_DIR}/crt)
endif()

# Linux programs are hardened: position independent, full RELRO, no executable
# stack, stack protector, and libc calls checked where sizes are known
# (fortify.h: level 2 or a user's higher one, in every optimised build).
# Some targets' compilers have no stack protector (alpha, hppa), and one takes
# the flag but links no guard for it (Emscripten, without __stack_chk_guard):
# the check links a function the protector guards.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-Werror -fstack-protector-strong")  # they only warn that it is not supported
check_cxx_source_compiles("void fill(char *text) { text[0] = 0; }
int main() { char text[64]; fill(text); return text[0]; }" KO_STACK_PROTECTOR)
unset(CMAKE_REQUIRED_FLAGS)
# Whether the build's flags optimise: its type's, on top of the user's. The
# fortified calls need it. It is asked again at every configure, as the type
# or the flags may have changed.
string(TOUPPER "${CMAKE_BUILD_TYPE}" type)
set(CMAKE_REQUIRED_FLAGS "${CMAKE_CXX_FLAGS_${type}}")
unset(KO_OPTIMISED CACHE)
check_cxx_source_compiles("#ifndef __OPTIMIZE__
#error the build does not optimise
#endif
int main() { return 0; }" KO_OPTIMISED)
unset(CMAKE_REQUIRED_FLAGS)
# Whether the programs leave out the layer's functions they do not call (as
# ko_program builds them): GCC for Windows does only when it optimises.
set(KO_DROPS_UNUSED TRUE)
if(MINGW AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT KO_OPTIMISED)
  set(KO_DROPS_UNUSED FALSE)
endif()
set(KO_HARDENING_COMPILE $<$<BOOL:${KO_STACK_PROTECTOR}>:-fstack-protector-strong>)
set(KO_HARDENING_LINK)
if(KO_ELF)
  list(APPEND KO_HARDENING_COMPILE -fPIE --include=${CMAKE_CURRENT_LIST_DIR}/fortify.h)
  # A static program has no loader: a static PIE relocates itself where the
  # target's C library has the start-up code for that (docs/deliverables.md
  # says where); elsewhere it is linked at a fixed address. Some drivers take
  # -static-pie and link a program with a loader all the same (alpha's), so
  # the linked file is what says, read in the C locale: readelf names its
  # fields in the user's language.
  if(NOT DEFINED KO_STATIC_PIE)
    set(dir ${CMAKE_BINARY_DIR}/static-pie-check)
    file(WRITE ${dir}/main.cpp "int main() { return 0; }\n")
    try_compile(links ${dir}/build SOURCES ${dir}/main.cpp COMPILE_DEFINITIONS -fPIE
      LINK_OPTIONS -static-pie COPY_FILE ${dir}/program)
    set(static_pie FALSE)
    if(links)
      execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${CMAKE_READELF} -lhW ${dir}/program
        OUTPUT_VARIABLE headers RESULT_VARIABLE read)
      if(NOT read EQUAL 0 OR NOT headers MATCHES "ELF Header:")
        message(FATAL_ERROR "${CMAKE_READELF} cannot read the static PIE check's program")
      endif()
      if(headers MATCHES "Type: +DYN" AND NOT headers MATCHES "INTERP")
        set(static_pie TRUE)
      endif()
    endif()
    set(KO_STATIC_PIE ${static_pie} CACHE INTERNAL "Whether the toolchain links a static PIE")
    message(STATUS "A static PIE: ${static_pie}")
  endif()
  set(KO_PIE_LINK_dynamic -pie)
  if(KO_STATIC_PIE)
    set(KO_PIE_LINK_static -static-pie)
  else()
    set(KO_PIE_LINK_static -static)
  endif()
  set(KO_HARDENING_LINK -Wl,-z,relro,-z,now -Wl,-z,noexecstack)
  # What a position-independent program links must be so too (GoogleTest's
  # libraries), on targets whose compiler does not make it so by default.
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()

# A MinGW program finds the threads library's DLL, KO_THREADS_DLL, in its own
# folder, as on Windows: a copy of it is made beside every program of the
# build, once in each folder, as it ships beside the deliverables.
if(MINGW)
  set(KO_THREADS_DLL /usr/${KO_TRIPLET}/lib/libwinpthread-1.dll)
endif()
function(ko_threads_dll_beside target)
  file(RELATIVE_PATH folder ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR}/)
  string(MAKE_C_IDENTIFIER "threads-dll-${folder}" copy)
  if(NOT TARGET ${copy})
    get_filename_component(name ${KO_THREADS_DLL} NAME)
    add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}
      COMMAND ${CMAKE_COMMAND} -E copy ${KO_THREADS_DLL} ${CMAKE_CURRENT_BINARY_DIR}/${name}
      DEPENDS ${KO_THREADS_DLL} VERBATIM)
    add_custom_target(${copy} DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${name})
  endif()
  add_dependencies(${target} ${copy})
endfunction()

# ko_program(target [LINK dynamic|static] [PAGE]): the flags every program of
# the project gets, whatever it is; LINK is how it links the C library on
# Linux (by default the build's KO_LINK). PAGE: it runs in a browser's page,
# not under the build's runner, so it gets none of the runner's link options
# (KO_NODE_LINK_OPTIONS, from the Emscripten toolchain).
function(ko_program target)
  cmake_parse_arguments(ARG "PAGE" "LINK" "" ${ARGN})
  if(NOT ARG_LINK)
    set(ARG_LINK ${KO_LINK})
  endif()
  target_compile_options(${target} PRIVATE ${KO_WARNINGS})
  target_compile_options(${target} PRIVATE ${KO_REPRODUCIBLE})
  # Every function and datum in a section of its own, which the linker drops
  # when no code refers to it: a layer function a program never calls costs
  # it no import, no binding at start-up and no byte. WebAssembly's linker
  # drops them by itself.
  if(KO_ELF OR WIN32)
    target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections)
    target_link_options(${target} PRIVATE -Wl,--gc-sections)
  endif()
  # GNU ld keeps every import a PE file's objects name, and the unwind
  # tables keep each function: GCC itself must leave the unused ones out.
  # A program is one unit of ours (the layer is included), so only main is
  # called from outside it. Unoptimised, GCC still compiles every function.
  get_target_property(type ${target} TYPE)
  if(MINGW AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND type STREQUAL "EXECUTABLE")
    target_compile_options(${target} PRIVATE -fwhole-program)
  endif()
  if(MINGW AND NOT KO_RUNTIME STREQUAL "own")
    # One file to ship: no libgcc or libstdc++ DLL beside the program.
    target_link_options(${target} PRIVATE -static-libgcc -static-libstdc++)
  endif()
  if(MINGW)
    ko_threads_dll_beside(${target})
  endif()
  if(WIN32)
    # Loaded at a random base and with data not executable; no link time in
    # the header, so that the same sources give the same file.
    target_link_options(${target} PRIVATE -Wl,--dynamicbase -Wl,--nxcompat -Wl,--no-insert-timestamp)
    if(KO_BITS EQUAL 64)
      # Anywhere in the 64-bit address space, not by the linker's default.
      target_link_options(${target} PRIVATE -Wl,--high-entropy-va)
    endif()
  endif()
  if(TARGET kocrt)
    target_link_libraries(${target} PRIVATE kocrt)
  endif()
  if(NOT ARG_PAGE)
    target_link_options(${target} PRIVATE ${KO_NODE_LINK_OPTIONS})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${KO_NODE_LINK_DEPENDS})
  endif()
  if(NOT WIN32)
    target_compile_options(${target} PRIVATE ${KO_HARDENING_COMPILE})
    target_link_options(${target} PRIVATE ${KO_PIE_LINK_${ARG_LINK}} ${KO_HARDENING_LINK})
  endif()
endfunction()
