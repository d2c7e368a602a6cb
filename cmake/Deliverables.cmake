# The deliverables and the files shipped beside them: each one built or taken
# as it is, recorded in the manifest (Manifest.cmake) and installed
# (`cmake --install build/<preset> --prefix <folder>`) into the folder's top,
# as the build's archive holds them. The `dist` target makes them all and,
# in the build that writes its dist folder (KO_WRITES_DIST), installs them
# there after every build.

# ko_writes_dist(out): whether this build writes its dist folder. Only the
# preset's own build does, in the release preset's folder for it and of its
# type. Any other build (Debug, or in another folder) would put files beside
# the release's archive that it does not hold.
function(ko_writes_dist out)
  set(${out} FALSE PARENT_SCOPE)
  if(NOT KO_DIST_DIR)
    return()
  endif()
  file(READ ${CMAKE_SOURCE_DIR}/CMakePresets.json presets)
  string(JSON count LENGTH "${presets}" configurePresets)
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    string(JSON name GET "${presets}" configurePresets ${index} name)
    if(name STREQUAL "release")
      string(JSON folder GET "${presets}" configurePresets ${index} binaryDir)
      string(JSON type GET "${presets}" configurePresets ${index} cacheVariables CMAKE_BUILD_TYPE)
    endif()
  endforeach()
  string(REPLACE "\${sourceDir}" "${CMAKE_SOURCE_DIR}" folder "${folder}")
  string(REPLACE "\${presetName}" "${KO_BUILD}" folder "${folder}")
  if(CMAKE_BUILD_TYPE STREQUAL type AND CMAKE_BINARY_DIR STREQUAL folder)
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()
ko_writes_dist(KO_WRITES_DIST)

if(KO_WRITES_DIST)
  add_custom_target(dist ALL
    COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${KO_DIST_DIR}
    VERBATIM)
else()
  add_custom_target(dist)
endif()
set_property(GLOBAL PROPERTY KO_PROGRAMS "")
set_property(GLOBAL PROPERTY KO_SHIPPED_PROGRAMS "")
set_property(GLOBAL PROPERTY KO_LINUX_SHIPPED "")

# The Windows versions a deliverable may start at, by the names users know.
set(KO_WINDOWS_NAMES "5.1=Windows XP" "5.2=Windows XP Professional x64 Edition" "6.0=Windows Vista")

# ko_windows_version(version out): the Windows version `version`
# (major.minor) or the target processor's first Windows where that is later;
# out_NAME is its name, out_MAJOR and out_MINOR its numbers.
function(ko_windows_version version out)
  if(version VERSION_LESS KO_WINDOWS_FIRST)
    set(version ${KO_WINDOWS_FIRST})
  endif()
  if(NOT version MATCHES "^([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "WINDOWS ${version} is no major.minor version")
  endif()
  set(major ${CMAKE_MATCH_1})
  set(minor ${CMAKE_MATCH_2})
  list(FILTER KO_WINDOWS_NAMES INCLUDE REGEX "^${major}\\.${minor}=")
  if(NOT KO_WINDOWS_NAMES)
    message(FATAL_ERROR "Windows ${version} has no name in KO_WINDOWS_NAMES")
  endif()
  string(REGEX REPLACE "^[^=]*=" "" name "${KO_WINDOWS_NAMES}")
  set(${out} ${version} PARENT_SCOPE)
  set(${out}_NAME "${name}" PARENT_SCOPE)
  set(${out}_MAJOR ${major} PARENT_SCOPE)
  set(${out}_MINOR ${minor} PARENT_SCOPE)
endfunction()

# ko_oldest_windows(target version out): target runs on Windows `version`
# (ko_windows_version) and later. The platform headers hide every newer
# function, so a use of one fails the build. The file's header says so too,
# so older Windows refuses to start it. out is the version, and out_NAME its
# name.
function(ko_oldest_windows target version out)
  ko_windows_version(${version} oldest)
  math(EXPR winnt "(${oldest_MAJOR} << 8) | ${oldest_MINOR}" OUTPUT_FORMAT HEXADECIMAL)
  target_compile_definitions(${target} PRIVATE _WIN32_WINNT=${winnt})
  # The same options for GNU ld and LLD.
  target_link_options(${target} PRIVATE
    -Wl,--major-subsystem-version,${oldest_MAJOR},--minor-subsystem-version,${oldest_MINOR}
    -Wl,--major-os-version,${oldest_MAJOR},--minor-os-version,${oldest_MINOR})
  set(${out} ${oldest} PARENT_SCOPE)
  set(${out}_NAME "${oldest_NAME}" PARENT_SCOPE)
endfunction()

# ko_deliverable(name source NEEDS trait... [POSIX_THREADS] [STATIC]
#                [IMPORTS dll...] [WINDOWS version] [ABOUT text]
#                [ABOUT_LINUX text]):
# a console program from one unit. Every build whose target has all the
# NEEDS traits (Target.cmake) makes it and installs it where it is shipped.
# - ABOUT is what the Windows zip's README.txt says of it (ko_windows_readme),
#   where a Windows build makes it.
# - ABOUT_LINUX is what the Linux archive's README.txt says of it
#   (ko_linux_readme), where a Linux build ships it.
# - POSIX_THREADS links the threads library, which a MinGW build ships beside
#   the program (libwinpthread-1.dll).
# - STATIC: on Linux the program that ships is a static one, which needs no C
#   library or loader on the user's machine. A build that links dynamically
#   and has a dist folder also makes <name>-static, the same file name in
#   build/<preset>/static/. It ships that in place of <name>, which stays for
#   the tests that need a loader.
# A Windows build needs the other two:
# - IMPORTS, the DLLs the program must import, no more and no fewer;
# - WINDOWS, the oldest Windows it runs on (ko_oldest_windows).
# KO_WINDOWS_<name> and its _NAME are set to what it is on this target.
function(ko_deliverable name source)
  cmake_parse_arguments(ARG "POSIX_THREADS;STATIC" "WINDOWS;ABOUT;ABOUT_LINUX" "NEEDS;IMPORTS" ${ARGN})
  # Whether this build makes it or not: the README of a zip lists the
  # programs of every Windows build.
  set_property(GLOBAL APPEND PROPERTY KO_DECLARED ${name})
  foreach(field NEEDS WINDOWS ABOUT ABOUT_LINUX)
    set_property(GLOBAL PROPERTY KO_DECLARED_${name}_${field} "${ARG_${field}}")
  endforeach()
  ko_has(has ${ARG_NEEDS})
  if(NOT has)
    return()
  endif()
  ko_shipping(${name} "${ARG_STATIC}" static_too shipped)
  ko_program_deliverable(${name} ${source} ${KO_LINK} "${shipped}" "${ARG_POSIX_THREADS}")
  if(static_too)
    ko_program_deliverable(${name}-static ${source} static SHIPPED "${ARG_POSIX_THREADS}")
    set_target_properties(${name}-static PROPERTIES OUTPUT_NAME ${name}
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/static)
  endif()
  set(windows "")
  if(WIN32)
    if(NOT ARG_IMPORTS)
      message(FATAL_ERROR "${name}: a Windows build needs the DLLs it imports (IMPORTS)")
    endif()
    if(NOT ARG_WINDOWS)
      message(FATAL_ERROR "${name}: a Windows build needs its oldest Windows (WINDOWS)")
    endif()
    ko_oldest_windows(${name} ${ARG_WINDOWS} windows)
    set(KO_WINDOWS_${name} ${windows} PARENT_SCOPE)
    set(KO_WINDOWS_${name}_NAME "${windows_NAME}" PARENT_SCOPE)
  else()
    set(ARG_IMPORTS "")
  endif()
  if(NOT ARG_POSIX_THREADS AND MINGW AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The -posix driver adds winpthreads to every link; a program that needs no
    # threads library gets none, so a stray reference fails the link instead
    # of adding libwinpthread-1.dll to the imports.
    target_link_options(${name} PRIVATE -no-pthread)
  endif()
  get_filename_component(unit ${source} NAME_WE)
  ko_record(DELIVERABLE ${name} UNIT ${unit}
    LINK ${KO_LINK} ${shipped} IMPORTS ${ARG_IMPORTS} WINDOWS ${windows})
  if(static_too)
    ko_record(DELIVERABLE ${name}-static UNIT ${unit} LINK static SHIPPED)
  endif()
  if(MINGW AND ARG_POSIX_THREADS)
    ko_ship_threads_dll("${windows}")
  endif()
endfunction()

# ko_ship_threads_dll(windows): the threads DLL, shipped once beside the
# first program that needs it. Its oldest Windows is that program's, whose
# floor it sets.
function(ko_ship_threads_dll windows)
  get_property(threads_dll GLOBAL PROPERTY KO_THREADS_DLL_SHIPPED)
  if(NOT threads_dll)
    ko_ship_file(${KO_THREADS_DLL} IMPORTS KERNEL32.dll msvcrt.dll WINDOWS ${windows})
    set_property(GLOBAL PROPERTY KO_THREADS_DLL_SHIPPED TRUE)
  endif()
endfunction()

# ko_shipping(name static static_too_out shipped_out): whether a static
# <name>-static is made too (static_too_out), and whether <name> itself
# ships (shipped_out: SHIPPED or empty).
function(ko_shipping name static static_too_out shipped_out)
  set(static_too FALSE)
  if(static AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND KO_LINK STREQUAL "dynamic" AND KO_DIST_DIR)
    set(static_too TRUE)
  endif()
  set(shipped SHIPPED)
  # An Emscripten build's dist folder is its page's (Web.cmake): the program
  # that Node.js runs stays in the build.
  if(static_too OR EMSCRIPTEN)
    set(shipped "")
  endif()
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    # The archive's README.txt says each program it holds is static.
    if(KO_DIST_DIR AND NOT static AND KO_LINK STREQUAL "dynamic")
      message(FATAL_ERROR "${name}: a Linux build ships static programs alone (STATIC)")
    endif()
    set_property(GLOBAL APPEND PROPERTY KO_LINUX_SHIPPED ${name})
  endif()
  set(${static_too_out} ${static_too} PARENT_SCOPE)
  set(${shipped_out} "${shipped}" PARENT_SCOPE)
endfunction()

# ko_program_deliverable(name source link shipped posix_threads): the program
# target of a deliverable, linked `link`, which every test of a deliverable
# goes through.
function(ko_program_deliverable name source link shipped posix_threads)
  add_executable(${name} ${source})
  ko_program(${name} LINK ${link})
  if(posix_threads)
    target_link_libraries(${name} PRIVATE Threads::Threads)
  endif()
  set_property(GLOBAL APPEND PROPERTY KO_PROGRAMS ${name})
  add_dependencies(dist ${name})
  if(shipped STREQUAL "SHIPPED")
    set_property(GLOBAL APPEND PROPERTY KO_SHIPPED_PROGRAMS ${name})
  endif()
endfunction()

# ko_ship_file(path [NEEDS trait...] [IMPORTS dll...] [WINDOWS version]
#              [WRITTEN_AT_INSTALL]): a file that ships beside the
# deliverables unchanged, from every build whose target has the NEEDS traits.
# For a DLL, IMPORTS are the DLLs it imports and WINDOWS the oldest Windows it
# runs on. Its header is left as it is. WRITTEN_AT_INSTALL: an install step
# of its own writes it into the folder (ko_record).
function(ko_ship_file path)
  cmake_parse_arguments(ARG "WRITTEN_AT_INSTALL" "WINDOWS" "NEEDS;IMPORTS" ${ARGN})
  ko_has(has ${ARG_NEEDS})
  if(NOT has)
    return()
  endif()
  get_filename_component(path ${path} ABSOLUTE)
  get_filename_component(file ${path} NAME)
  set(written "")
  if(ARG_WRITTEN_AT_INSTALL)
    set(written WRITTEN_AT_INSTALL)
  endif()
  ko_record(${path} SHIPPED ${written} IMPORTS ${ARG_IMPORTS} WINDOWS ${ARG_WINDOWS})
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/Wrap.cmake)

# The kinds of Windows build that fill one dist folder: the toolchain's
# run-time and C++ library, and the project's own run-time. A zip holds the
# programs of both.
ko_traits(KO_WINDOWS_TRAITS_toolchain TRUE toolchain ON)
ko_traits(KO_WINDOWS_TRAITS_own TRUE own OFF)

# ko_windows_programs(out): the programs of the ko_deliverable calls so far
# that either kind of Windows build makes, in their order.
function(ko_windows_programs out)
  get_property(declared GLOBAL PROPERTY KO_DECLARED)
  set(programs)
  foreach(name ${declared})
    get_property(needs GLOBAL PROPERTY KO_DECLARED_${name}_NEEDS)
    foreach(kind toolchain own)
      # ko_has asks of KO_TRAITS: here, that kind of build's.
      set(KO_TRAITS ${KO_WINDOWS_TRAITS_${kind}})
      ko_has(made ${needs})
      if(made AND NOT name IN_LIST programs)
        list(APPEND programs ${name})
      endif()
    endforeach()
  endforeach()
  set(${out} ${programs} PARENT_SCOPE)
endfunction()

# ko_readme_column(out names...): the column a README's list starts its
# texts at: after the longest name and three spaces.
function(ko_readme_column out)
  set(column 0)
  foreach(name ${ARGN})
    string(LENGTH "${name}   " length)
    if(length GREATER column)
      set(column ${length})
    endif()
  endforeach()
  set(${out} ${column} PARENT_SCOPE)
endfunction()

# ko_readme_pad(out name column): the spaces after name up to column.
function(ko_readme_pad out name column)
  string(LENGTH "${name}" length)
  math(EXPR pad "${column} - ${length}")
  string(REPEAT " " ${pad} pad)
  set(${out} "${pad}" PARENT_SCOPE)
endfunction()

# ko_windows_readme(template output): on Windows, the zip's README from
# template. Its program lists are made from the ko_deliverable calls so far
# that either kind of Windows build makes, in their order:
# - @KO_README_PROGRAMS@ gives each with its ABOUT text;
# - @KO_README_OLDEST@ gives each with its oldest Windows.
# An ABOUT text has no semicolon: CMake would split it there.
# Every Windows build writes the same file; the tests of each read it for
# the programs that build makes.
function(ko_windows_readme template output)
  if(NOT WIN32)
    return()
  endif()
  ko_windows_programs(programs)
  set(files "")
  foreach(name ${programs})
    list(APPEND files "${name}${CMAKE_EXECUTABLE_SUFFIX}")
  endforeach()
  ko_readme_column(column ${files})
  get_filename_component(output "${output}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  set(KO_README_PROGRAMS "")
  set(KO_README_OLDEST "")
  ko_other_writers(others)
  # What the install needs to say of a folder that lacks some of them
  # (package/fill-readme-windows.cmake): each one's two lines, and the
  # build that makes it where this build does not.
  set(data "set(KO_README_NAMES \"${programs}\")\n")
  foreach(name ${programs})
    get_property(version GLOBAL PROPERTY KO_DECLARED_${name}_WINDOWS)
    get_property(about GLOBAL PROPERTY KO_DECLARED_${name}_ABOUT)
    if(about STREQUAL "")
      message(FATAL_ERROR "${name}: a Windows build makes it, and it has no ABOUT for the zip's README")
    endif()
    ko_windows_version(${version} oldest)
    set(file "${name}${CMAKE_EXECUTABLE_SUFFIX}")
    ko_readme_pad(pad "${file}" ${column})
    ko_wrap(about "${about}" ${column} "\r\n")
    string(APPEND KO_README_PROGRAMS "${file}${pad}${about}\r\n")
    string(APPEND KO_README_OLDEST "${file}${pad}${oldest_NAME} (${oldest})\r\n")
    # Where this build does not make it, its line in the list of what the
    # folder lacks.
    set(lacking "")
    if(NOT TARGET ${name})
      set(maker "another Windows build")
      if(others)
        set(maker "the ${others} build")
      endif()
      set(lacking "${file}${pad}${maker}\r\n")
    endif()
    string(APPEND data "set(KO_README_FILE_${name} [==[${file}]==])\n"
      "set(KO_README_ABOUT_${name} [==[${file}${pad}${about}\r\n]==])\n"
      "set(KO_README_OLDEST_${name} [==[${file}${pad}${oldest_NAME} (${oldest})\r\n]==])\n"
      "set(KO_README_LACKING_${name} [==[${lacking}]==])\n")
  endforeach()
  string(STRIP "${KO_README_PROGRAMS}" KO_README_PROGRAMS)
  string(STRIP "${KO_README_OLDEST}" KO_README_OLDEST)
  configure_file(${template} ${output} @ONLY NEWLINE_STYLE CRLF)
  # The same template with its lists left to the install.
  set(KO_README_PROGRAMS "@KO_README_PROGRAMS@")
  set(KO_README_OLDEST "@KO_README_OLDEST@")
  configure_file(${template} ${output}.in @ONLY)
  file(WRITE ${output}.cmake "${data}")
  # After every other install rule, so that the folder holds this build's files.
  set(code "set(KO_README [==[${output}]==])\ninclude([==[${CMAKE_SOURCE_DIR}/package/fill-readme-windows.cmake]==])")
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [==[${CMAKE_SOURCE_DIR}]==] CALL install CODE [===[${code}]===])")
endfunction()

# ko_linux_readme(template output): on Linux, the archive's README from
# template, filled at build time by package/fill-readme-linux.cmake.
# @KO_README_PROGRAMS@ lists each program it ships with its ABOUT_LINUX
# text, @KO_README_FIRST@ is the first one's name.
# Its lines are kept by the facts of this target that hold (below).
# Its oldest kernel is read from the shipped programs once they are built.
function(ko_linux_readme template output)
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    return()
  endif()
  get_filename_component(KO_ABI_NAME "${KO_DIST_DIR}" NAME)
  string(REGEX REPLACE "^linux-" "" KO_ABI_NAME "${KO_ABI_NAME}")
  string(REGEX REPLACE "." "=" KO_ABI_UNDERLINE "${PROJECT_NAME} ${PROJECT_VERSION} for Linux on ${KO_ABI_NAME}")
  get_property(names GLOBAL PROPERTY KO_LINUX_SHIPPED)
  if(NOT names)
    return()
  endif()
  get_filename_component(output "${output}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  ko_readme_column(column ${names})
  set(KO_README_PROGRAMS "")
  list(GET names 0 KO_README_FIRST)
  foreach(name ${names})
    get_property(about GLOBAL PROPERTY KO_DECLARED_${name}_ABOUT_LINUX)
    if(about STREQUAL "")
      message(FATAL_ERROR "${name}: a Linux build ships it, and it has no ABOUT_LINUX for the archive's README")
    endif()
    ko_readme_pad(pad "${name}" ${column})
    ko_wrap(about "${about}" ${column} "\n")
    string(APPEND KO_README_PROGRAMS "${name}${pad}${about}\n")
  endforeach()
  string(STRIP "${KO_README_PROGRAMS}" KO_README_PROGRAMS)
  ko_linux_facts(facts)
  # Filled in at build time: the kernel is read from the programs.
  set(KO_KERNEL "@KO_KERNEL@")
  configure_file(${template} ${output}.in @ONLY)
  get_property(shipped GLOBAL PROPERTY KO_SHIPPED_PROGRAMS)
  set(programs "")
  foreach(program ${shipped})
    list(APPEND programs "$<TARGET_FILE:${program}>")
  endforeach()
  list(JOIN programs "$<SEMICOLON>" programs)
  find_program(KO_READELF NAMES ${CMAKE_READELF} readelf REQUIRED)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} "-DPROGRAMS=${programs}" -DREADELF=${KO_READELF}
      -DFACTS=${facts} -DIN=${output}.in -DOUT=${output}
      -P ${PROJECT_SOURCE_DIR}/package/fill-readme-linux.cmake
    DEPENDS ${shipped} ${output}.in ${PROJECT_SOURCE_DIR}/package/fill-readme-linux.cmake
      ${PROJECT_SOURCE_DIR}/cmake/Wrap.cmake
    VERBATIM)
  add_custom_target(readme ALL DEPENDS ${output})
  ko_ship_file(${output})
  add_dependencies(dist readme)
endfunction()

# ko_linux_facts(out): the facts of this target that the Linux README's
# lines are kept by, comma-separated.
# static-pie: it relocates itself (Flags.cmake).
# qemu: its tests run it under qemu-user.
# model, below: it runs on a qemu model of its baseline, and of one below it.
# enforced: qemu stops it on the model below. below-is-model: the two are one.
# filtered: the archive test runs it with the newer system calls failing.
# That is done natively on x86, whose system calls its table knows.
# kernels: its tests boot Debian's kernels of its architecture (KO_KERNEL_NAMES).
function(ko_linux_facts out)
  set(facts "")
  if(KO_KERNELS)
    list(APPEND facts kernels)
    list(JOIN KO_KERNELS ", " names)
    set(KO_KERNEL_NAMES "${names}" PARENT_SCOPE)
  endif()
  foreach(pair static-pie=KO_STATIC_PIE model=KO_QEMU_MODEL below=KO_QEMU_BELOW_MODEL
      enforced=KO_QEMU_ENFORCED)
    string(REGEX REPLACE "=.*" "" fact "${pair}")
    string(REGEX REPLACE ".*=" "" variable "${pair}")
    set(value "${${variable}}")
    if(value)
      list(APPEND facts ${fact})
    endif()
  endforeach()
  if(KO_RUNNER STREQUAL "qemu")
    list(APPEND facts qemu)
  endif()
  if(KO_QEMU_BELOW_MODEL STREQUAL KO_QEMU_MODEL)
    list(APPEND facts below-is-model)
  endif()
  if(KO_RUNNER STREQUAL "host" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|i.86)$")
    list(APPEND facts filtered)
  endif()
  list(JOIN facts "," facts)
  set(${out} "${facts}" PARENT_SCOPE)
endfunction()

# ko_other_writers(out): the builds of another toolchain than this one's that
# write this build's dist folder, as CMakePresets.json has them, joined by
# " or "; empty where this build has no dist folder.
function(ko_other_writers out)
  set(${out} "" PARENT_SCOPE)
  if(NOT KO_DIST_DIR)
    return()
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${PROJECT_SOURCE_DIR}
      ${Python3_EXECUTABLE} -m harness.presets writers ${KO_DIST_DIR}
    OUTPUT_VARIABLE lines COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "\n$" "" lines "${lines}")
  string(REPLACE "\n" ";" lines "${lines}")
  get_filename_component(mine "${CMAKE_TOOLCHAIN_FILE}" NAME)
  set(others "")
  foreach(line ${lines})
    string(REPLACE "\t" ";" fields "${line}")
    list(GET fields 0 name)
    list(GET fields 1 toolchain)
    if(NOT toolchain STREQUAL mine)
      list(APPEND others ${name})
    endif()
  endforeach()
  list(JOIN others " or " others)
  set(${out} "${others}" PARENT_SCOPE)
endfunction()
