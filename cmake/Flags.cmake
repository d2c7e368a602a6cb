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
# stack, stack protector, and libc calls checked where sizes are known (that
# needs optimisation, so not in Debug builds).
# Some targets' compilers have no stack protector (alpha, hppa), and one takes
# the flag but links no guard for it (Emscripten, without __stack_chk_guard):
# the check links a function the protector guards.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-Werror -fstack-protector-strong")  # they only warn that it is not supported
check_cxx_source_compiles("void fill(char *text) { text[0] = 0; }
int main() { char text[64]; fill(text); return text[0]; }" KO_STACK_PROTECTOR)
unset(CMAKE_REQUIRED_FLAGS)
set(KO_HARDENING_COMPILE $<$<BOOL:${KO_STACK_PROTECTOR}>:-fstack-protector-strong>)
set(KO_HARDENING_LINK)
if(KO_ELF)
  list(APPEND KO_HARDENING_COMPILE -fPIE
    $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE>
    $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
  # A static program is a static PIE: it relocates itself, with no loader.
  if(KO_LINK STREQUAL "static")
    set(KO_PIE_LINK -static-pie)
  else()
    set(KO_PIE_LINK -pie)
  endif()
  set(KO_HARDENING_LINK ${KO_PIE_LINK} -Wl,-z,relro,-z,now -Wl,-z,noexecstack)
  # What a position-independent program links must be so too (GoogleTest's
  # libraries), on targets whose compiler does not make it so by default.
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()

# Flags every program of the project gets, whatever it is.
function(ko_program target)
  target_compile_options(${target} PRIVATE ${KO_WARNINGS})
  target_compile_options(${target} PRIVATE ${KO_REPRODUCIBLE})
  if(MINGW AND NOT KO_RUNTIME STREQUAL "own")
    # One file to ship: no libgcc or libstdc++ DLL beside the program.
    target_link_options(${target} PRIVATE -static-libgcc -static-libstdc++)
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
  if(NOT WIN32)
    target_compile_options(${target} PRIVATE ${KO_HARDENING_COMPILE})
    target_link_options(${target} PRIVATE ${KO_HARDENING_LINK})
  endif()
endfunction()
