# Build rules shared by every deliverable and test program, and the build's
# manifest: build/<preset>/deliverables.json, what the build delivers and what
# its target is, read by the tests and the scripts.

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
# Some targets' compilers have no stack protector (alpha, hppa).
include(CheckCXXCompilerFlag)
set(CMAKE_REQUIRED_FLAGS -Werror)  # they only warn that it is not supported
check_cxx_compiler_flag(-fstack-protector-strong KO_STACK_PROTECTOR)
unset(CMAKE_REQUIRED_FLAGS)
set(KO_HARDENING_COMPILE -fPIE $<$<BOOL:${KO_STACK_PROTECTOR}>:-fstack-protector-strong>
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
if(NOT WIN32)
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

add_custom_target(dist)
set_property(GLOBAL PROPERTY KO_DELIVERED "")
set_property(GLOBAL PROPERTY KO_PROGRAMS "")

# json_list(out items...): a JSON array of strings.
function(ko_json_list out)
  if(ARGN)
    list(JOIN ARGN "\", \"" quoted)
    set(${out} "[\"${quoted}\"]" PARENT_SCOPE)
  else()
    set(${out} "[]" PARENT_SCOPE)
  endif()
endfunction()

# ko_record(name file unit imports windows): one delivered file in the
# manifest; unit is the program unit it is built from (empty for a file
# shipped unchanged), windows the oldest Windows it runs on (empty off Windows).
function(ko_record name file unit imports windows)
  if(imports)
    ko_json_list(imports ${imports})
  else()
    set(imports null)
  endif()
  if(windows)
    set(windows "\"${windows}\"")
  else()
    set(windows null)
  endif()
  set_property(GLOBAL APPEND PROPERTY KO_DELIVERED
    "    {\"name\": \"${name}\", \"file\": \"${file}\", \"unit\": \"${unit}\", \"imports\": ${imports}, \"windows\": ${windows}}")
endfunction()

# The Windows versions a deliverable may start at, by the names users know.
set(KO_WINDOWS_NAMES "5.1=Windows XP" "5.2=Windows XP Professional x64 Edition" "6.0=Windows Vista")

# ko_oldest_windows(target version out): target runs on Windows `version`
# (major.minor) and later, or the target processor's first Windows where
# that is later: the platform headers hide every newer function, so a use
# of one fails the build, and the file's header says so, so older Windows
# refuses to start it. out is the version, and out_NAME its name.
function(ko_oldest_windows target version out)
  if(version VERSION_LESS KO_WINDOWS_FIRST)
    set(version ${KO_WINDOWS_FIRST})
  endif()
  if(NOT version MATCHES "^([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "${target}: WINDOWS ${version} is no major.minor version")
  endif()
  set(major ${CMAKE_MATCH_1})
  set(minor ${CMAKE_MATCH_2})
  list(FILTER KO_WINDOWS_NAMES INCLUDE REGEX "^${major}\\.${minor}=")
  if(NOT KO_WINDOWS_NAMES)
    message(FATAL_ERROR "${target}: Windows ${version} has no name in KO_WINDOWS_NAMES")
  endif()
  string(REGEX REPLACE "^[^=]*=" "" name "${KO_WINDOWS_NAMES}")
  math(EXPR winnt "(${major} << 8) | ${minor}" OUTPUT_FORMAT HEXADECIMAL)
  target_compile_definitions(${target} PRIVATE _WIN32_WINNT=${winnt})
  # The same options for GNU ld and LLD.
  target_link_options(${target} PRIVATE
    -Wl,--major-subsystem-version,${major},--minor-subsystem-version,${minor}
    -Wl,--major-os-version,${major},--minor-os-version,${minor})
  set(${out} ${version} PARENT_SCOPE)
  set(${out}_NAME "${name}" PARENT_SCOPE)
endfunction()

function(ko_write_manifest)
  get_property(entries GLOBAL PROPERTY KO_DELIVERED)
  list(JOIN entries ",\n" entries)
  ko_json_list(run_command ${KO_RUN_COMMAND})
  ko_json_list(traits ${KO_TRAITS})
  if(KO_STACK_PROTECTOR AND NOT WIN32)
    set(stack_protector true)
  else()
    set(stack_protector false)
  endif()
  string(REPLACE "GNU" "GCC" toolchain "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
  if(KO_TRIPLET)
    string(APPEND toolchain " for ${KO_TRIPLET}")
  endif()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/deliverables.json CONTENT
"{
  \"project\": \"${PROJECT_NAME}\",
  \"version\": \"${PROJECT_VERSION}\",
  \"build\": \"${KO_BUILD}\",
  \"toolchain\": \"${toolchain}\",
  \"target\": {\"system\": \"${CMAKE_SYSTEM_NAME}\", \"processor\": \"${CMAKE_SYSTEM_PROCESSOR}\", \"bits\": ${KO_BITS}, \"libc\": \"${KO_LIBC}\", \"link\": \"${KO_LINK}\", \"stack_protector\": ${stack_protector}, \"traits\": ${traits}},
  \"runner\": {\"kind\": \"${KO_RUNNER}\", \"command\": ${run_command}},
  \"checker\": \"${KO_CHECKER}\",
  \"dist\": \"${KO_DIST_DIR}\",
  \"files\": [
${entries}
  ]
}
")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL ko_write_manifest)

# ko_copy_to_dist(target file): after target is built, file is copied into
# KO_DIST_DIR (where the build has one).
function(ko_copy_to_dist target file)
  if(KO_DIST_DIR)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory ${KO_DIST_DIR}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${file} ${KO_DIST_DIR}/
      VERBATIM)
  endif()
endfunction()

# ko_deliverable(name source NEEDS trait... [POSIX_THREADS] [IMPORTS dll...]
#                [WINDOWS version]):
# a console program from one unit, made by every build whose target has all
# the NEEDS traits (Target.cmake), copied into KO_DIST_DIR after each build.
# WINDOWS, which a Windows build needs, is the oldest Windows it runs on
# (ko_oldest_windows); KO_WINDOWS_<name> and its _NAME are set to what it is
# on this target.
# IMPORTS are the DLLs a Windows program must import, no more and no fewer;
# without it, the run-time's (KERNEL32.dll alone for the project's own, with
# msvcrt.dll otherwise) and, with POSIX_THREADS, libwinpthread-1.dll, which
# then ships beside the program.
function(ko_deliverable name source)
  cmake_parse_arguments(ARG "POSIX_THREADS" "WINDOWS" "NEEDS;IMPORTS" ${ARGN})
  ko_has(has ${ARG_NEEDS})
  if(NOT has)
    return()
  endif()
  add_executable(${name} ${source})
  ko_program(${name})
  set(windows "")
  if(WIN32)
    if(NOT ARG_WINDOWS)
      message(FATAL_ERROR "${name}: a Windows build needs its oldest Windows (WINDOWS)")
    endif()
    ko_oldest_windows(${name} ${ARG_WINDOWS} windows)
    set(KO_WINDOWS_${name} ${windows} PARENT_SCOPE)
    set(KO_WINDOWS_${name}_NAME "${windows_NAME}" PARENT_SCOPE)
  endif()
  if(ARG_POSIX_THREADS)
    target_link_libraries(${name} PRIVATE Threads::Threads)
  elseif(MINGW AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The -posix driver adds winpthreads to every link; a program that needs no
    # threads library gets none, so a stray reference fails the link instead
    # of adding libwinpthread-1.dll to the imports.
    target_link_options(${name} PRIVATE -no-pthread)
  endif()
  if(NOT WIN32)
    set(ARG_IMPORTS "")
  elseif(NOT ARG_IMPORTS)
    set(ARG_IMPORTS KERNEL32.dll)
    if(NOT KO_RUNTIME STREQUAL "own")
      list(APPEND ARG_IMPORTS msvcrt.dll)
    endif()
    if(ARG_POSIX_THREADS)
      list(APPEND ARG_IMPORTS libwinpthread-1.dll)
    endif()
  endif()
  get_filename_component(unit ${source} NAME_WE)
  ko_record($<TARGET_FILE_NAME:${name}> $<TARGET_FILE:${name}> ${unit} "${ARG_IMPORTS}" "${windows}")
  set_property(GLOBAL APPEND PROPERTY KO_PROGRAMS ${name})
  add_dependencies(dist ${name})
  ko_copy_to_dist(${name} $<TARGET_FILE:${name}>)
  if(MINGW AND ARG_POSIX_THREADS AND NOT TARGET ship-libwinpthread-1.dll)
    # Its oldest Windows is its program's, whose floor it sets.
    ko_ship_file(/usr/${KO_TRIPLET}/lib/libwinpthread-1.dll IMPORTS KERNEL32.dll msvcrt.dll
      WINDOWS ${windows})
  endif()
endfunction()

# ko_ship_file(path [NEEDS trait...] [IMPORTS dll...] [WINDOWS version]): a
# file that ships beside the deliverables unchanged, from every build whose
# target has the NEEDS traits; IMPORTS as for ko_deliverable, and WINDOWS the
# oldest Windows it runs on, for a DLL (its header is left as it is).
function(ko_ship_file path)
  cmake_parse_arguments(ARG "" "WINDOWS" "NEEDS;IMPORTS" ${ARGN})
  ko_has(has ${ARG_NEEDS})
  if(NOT has)
    return()
  endif()
  get_filename_component(path ${path} ABSOLUTE)
  get_filename_component(file ${path} NAME)
  ko_record(${file} ${path} "" "${ARG_IMPORTS}" "${ARG_WINDOWS}")
  if(KO_DIST_DIR)
    add_custom_target(ship-${file} ALL)
    ko_copy_to_dist(ship-${file} ${path})
    add_dependencies(dist ship-${file})
  endif()
endfunction()
