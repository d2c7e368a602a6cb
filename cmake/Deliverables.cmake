# Build rules shared by every deliverable and test program.

find_package(Threads REQUIRED)

# Warnings are errors on our own code, on every toolchain.
set(KO_WARNINGS -Wall -Wextra -Wformat=2 -Wconversion -Wsign-conversion -Wshadow -Werror)

# Linux programs are hardened: position independent, full RELRO, no executable
# stack, stack protector, and libc calls checked where sizes are known (that
# needs optimisation, so not in Debug builds).
set(KO_HARDENING_COMPILE -fPIE -fstack-protector-strong
  $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE>
  $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
set(KO_HARDENING_LINK -pie -Wl,-z,relro,-z,now -Wl,-z,noexecstack)

# Sanitizer run-times reserve most of the address space at start-up, so a
# limit on it cannot be tested there.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  set(KO_SANITIZED ON)
else()
  set(KO_SANITIZED OFF)
endif()

# Flags every program of the project gets, whatever it is.
function(ko_program target)
  target_compile_options(${target} PRIVATE ${KO_WARNINGS})
  if(MINGW)
    # One file to ship: no libgcc or libstdc++ DLL beside the program.
    target_link_options(${target} PRIVATE -static-libgcc -static-libstdc++)
  endif()
  if(NOT WIN32)
    target_compile_options(${target} PRIVATE ${KO_HARDENING_COMPILE})
    target_link_options(${target} PRIVATE ${KO_HARDENING_LINK})
  endif()
endfunction()

# ko_deliverable(name source [POSIX_THREADS]): a console program from one unit,
# copied into KO_DIST_DIR after each build.
function(ko_deliverable name source)
  cmake_parse_arguments(ARG "POSIX_THREADS" "" "" ${ARGN})
  add_executable(${name} ${source})
  ko_program(${name})
  if(ARG_POSIX_THREADS)
    target_link_libraries(${name} PRIVATE Threads::Threads)
  endif()
  if(KO_DIST_DIR)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory ${KO_DIST_DIR}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${name}> ${KO_DIST_DIR}/
      VERBATIM)
  endif()
endfunction()

# A file that ships beside the deliverables unchanged.
function(ko_ship_file path)
  if(KO_DIST_DIR)
    get_filename_component(file ${path} NAME)
    add_custom_target(ship-${file} ALL
      COMMAND ${CMAKE_COMMAND} -E make_directory ${KO_DIST_DIR}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${path} ${KO_DIST_DIR}/
      VERBATIM)
  endif()
endfunction()

# Windows programs run under Wine, in a prefix of this build's own.
if(CMAKE_CROSSCOMPILING AND WIN32)
  set(KO_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  set(KO_WINE_PATH /usr/${KO_MINGW_TRIPLE}/lib)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${CMAKE_BINARY_DIR}/wine-run
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
    @ONLY)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
  set(KO_RUNNER ${CMAKE_BINARY_DIR}/wine-run)
else()
  set(KO_RUNNER "")
endif()
