# Build rules shared by every deliverable and test program.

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
  target_compile_options(${target} PRIVATE ${KO_REPRODUCIBLE})
  if(MINGW AND NOT KO_RUNTIME STREQUAL "own")
    # One file to ship: no libgcc or libstdc++ DLL beside the program.
    target_link_options(${target} PRIVATE -static-libgcc -static-libstdc++)
  endif()
  if(WIN32)
    # Loaded at a random base and with data not executable; no link time in
    # the header, so that the same sources give the same file.
    target_link_options(${target} PRIVATE -Wl,--dynamicbase -Wl,--nxcompat -Wl,--no-insert-timestamp)
  endif()
  if(TARGET kocrt)
    target_link_libraries(${target} PRIVATE kocrt)
  endif()
  if(NOT WIN32)
    target_compile_options(${target} PRIVATE ${KO_HARDENING_COMPILE})
    target_link_options(${target} PRIVATE ${KO_HARDENING_LINK})
  endif()
endfunction()

# Every file a build delivers, for the distribution's checks and its zip:
# build/<preset>/deliverables.json, written when the configure ends.
add_custom_target(dist)
set_property(GLOBAL PROPERTY KO_DELIVERED "")

function(ko_record name file imports)
  if(imports)
    list(JOIN imports "\", \"" quoted)
    set(imports "[\"${quoted}\"]")
  else()
    set(imports null)
  endif()
  set_property(GLOBAL APPEND PROPERTY KO_DELIVERED
    "    {\"name\": \"${name}\", \"file\": \"${file}\", \"imports\": ${imports}}")
endfunction()

function(ko_write_delivered)
  get_property(entries GLOBAL PROPERTY KO_DELIVERED)
  list(JOIN entries ",\n" entries)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/deliverables.json CONTENT
"{
  \"project\": \"${PROJECT_NAME}\",
  \"version\": \"${PROJECT_VERSION}\",
  \"toolchain\": \"${KO_TOOLCHAIN}\",
  \"dist\": \"${KO_DIST_DIR}\",
  \"files\": [
${entries}
  ]
}
")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL ko_write_delivered)

# ko_deliverable(name source [POSIX_THREADS] [IMPORTS dll...]): a console
# program from one unit, copied into KO_DIST_DIR after each build. IMPORTS are
# the DLLs a Windows program must import, no more and no fewer; without it,
# the run-time's (KERNEL32.dll alone for the project's own, with msvcrt.dll
# otherwise) and, with POSIX_THREADS, libwinpthread-1.dll.
function(ko_deliverable name source)
  cmake_parse_arguments(ARG "POSIX_THREADS" "" "IMPORTS" ${ARGN})
  add_executable(${name} ${source})
  ko_program(${name})
  if(ARG_POSIX_THREADS)
    target_link_libraries(${name} PRIVATE Threads::Threads)
  elseif(MINGW)
    # The -posix driver adds winpthreads to every link; a program that needs no
    # threads library gets none, so a stray reference fails the link instead
    # of adding libwinpthread-1.dll to the imports.
    target_link_options(${name} PRIVATE -no-pthread)
  endif()
  if(WIN32 AND NOT ARG_IMPORTS)
    set(ARG_IMPORTS KERNEL32.dll)
    if(NOT KO_RUNTIME STREQUAL "own")
      list(APPEND ARG_IMPORTS msvcrt.dll)
    endif()
    if(ARG_POSIX_THREADS)
      list(APPEND ARG_IMPORTS libwinpthread-1.dll)
    endif()
  endif()
  ko_record($<TARGET_FILE_NAME:${name}> $<TARGET_FILE:${name}> "${ARG_IMPORTS}")
  add_dependencies(dist ${name})
  if(KO_DIST_DIR)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory ${KO_DIST_DIR}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${name}> ${KO_DIST_DIR}/
      VERBATIM)
  endif()
endfunction()

# ko_ship_file(path [IMPORTS dll...]): a file that ships beside the
# deliverables unchanged; IMPORTS as for ko_deliverable, for a DLL.
function(ko_ship_file path)
  cmake_parse_arguments(ARG "" "" "IMPORTS" ${ARGN})
  get_filename_component(path ${path} ABSOLUTE)
  get_filename_component(file ${path} NAME)
  ko_record(${file} ${path} "${ARG_IMPORTS}")
  if(KO_DIST_DIR)
    add_custom_target(ship-${file} ALL
      COMMAND ${CMAKE_COMMAND} -E make_directory ${KO_DIST_DIR}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${path} ${KO_DIST_DIR}/
      VERBATIM)
    add_dependencies(dist ship-${file})
  endif()
endfunction()

# Windows programs run under Wine, in a prefix of this build's own.
if(CMAKE_CROSSCOMPILING AND WIN32)
  set(KO_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  set(KO_WINE_PATH /usr/${KO_MINGW_TRIPLE}/lib)
  # /usr/bin/wine starts the 32-bit loader, which cannot set up or run a
  # 64-bit prefix; 64-bit programs get the 64-bit loader itself.
  if(KO_WINE_ARCH STREQUAL "win64")
    set(KO_WINE /usr/lib/wine/wine64)
  else()
    set(KO_WINE wine)
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${CMAKE_BINARY_DIR}/wine-run
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
    @ONLY)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
  set(KO_RUNNER ${CMAKE_BINARY_DIR}/wine-run)
else()
  set(KO_RUNNER "")
endif()
