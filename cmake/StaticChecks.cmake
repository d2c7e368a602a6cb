# cppcheck and clang-tidy, as tests of the builds that set KO_STATIC_CHECKS:
# each checks every unit of ours in this build's compile database, as this
# build compiles it. Ours: under the source folder, not under
# the build folder (generated files) and not GoogleTest's; a backend is
# checked through the units that include it. Each test fails too when the
# units the checker names in its output are not exactly those
# (tests/static/checker.py), so a unit its filter drops fails it.
option(KO_STATIC_CHECKS "Run cppcheck and clang-tidy on the sources as tests" OFF)
if(NOT KO_STATIC_CHECKS)
  return()
endif()
if(NOT CMAKE_EXPORT_COMPILE_COMMANDS)
  message(FATAL_ERROR "KO_STATIC_CHECKS needs CMAKE_EXPORT_COMPILE_COMMANDS=ON")
endif()
find_program(KO_CPPCHECK cppcheck REQUIRED)
find_program(KO_RUN_CLANG_TIDY NAMES run-clang-tidy run-clang-tidy-14 REQUIRED)

set(checked ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/static/checker.py
  --database ${CMAKE_BINARY_DIR}/compile_commands.json
  --source ${PROJECT_SOURCE_DIR} --build ${CMAKE_BINARY_DIR})

# cppcheck takes each unit's defines, include folders and standard from the
# database, but knows none of the compiler's own macros: those by which the
# sources pick a platform's code are this build's target's. Its libraries:
# the POSIX calls (the POSIX layer runs on Windows too), the Win32 calls.
# It names each unit it checks "Checking UNIT ...".
# useStlAlgorithm: the project is C-style code with plain loops by rule.
set(cppcheck_target -D__GNUC__ --library=posix)
if(WIN32)
  list(APPEND cppcheck_target -D_WIN32 --library=windows)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    list(APPEND cppcheck_target -D_WIN64 --platform=win64)
  else()
    list(APPEND cppcheck_target --platform=win32A)
  endif()
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  math(EXPR bits "${CMAKE_SIZEOF_VOID_P} * 8")
  list(APPEND cppcheck_target -D__linux__ --platform=unix${bits})
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^i[3-6]86$")
  list(APPEND cppcheck_target -D__i386__)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  list(APPEND cppcheck_target -D__x86_64__)
endif()
add_test(NAME static.cppcheck
  COMMAND ${checked} --ran "Checking {} ..." --
    ${KO_CPPCHECK} --project=${CMAKE_BINARY_DIR}/compile_commands.json
    --file-filter=${PROJECT_SOURCE_DIR}/* -i${CMAKE_BINARY_DIR}/
    --error-exitcode=1 --inline-suppr --enable=warning,style,performance,portability
    --library=googletest ${cppcheck_target} --suppress=useStlAlgorithm
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR})

# clang-tidy with this build's compile commands (so on Windows units with the
# Windows headers); the checks and their reasons are in .clang-tidy. Its
# filter is a regular expression on the unit's path; each unit it checks is
# the last word of a clang-tidy command line it prints.
# clang does not find a cross GCC's C++ headers by itself: name them.
set(tidy_args)
if(CMAKE_CROSSCOMPILING AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(cxx_headers ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES})
  list(FILTER cxx_headers INCLUDE REGEX "/c\\+\\+")
  foreach(dir ${cxx_headers})
    list(APPEND tidy_args -extra-arg=-isystem${dir})
  endforeach()
endif()
# Clang has no -fwhole-program, which GCC for Windows builds programs with
# (Flags.cmake): it would stop at the flag in the compile commands.
if(MINGW AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND tidy_args -extra-arg=-Wno-ignored-optimization-argument)
endif()
# A folder as a regular expression that matches it alone.
set(quote "([][\\^$.|?*+(){}\\\\])")
string(REGEX REPLACE "${quote}" "\\\\\\1" source_re "${PROJECT_SOURCE_DIR}")
string(REGEX REPLACE "${quote}" "\\\\\\1" build_re "${CMAKE_BINARY_DIR}")
add_test(NAME static.clang-tidy
  COMMAND ${checked} --ran "*clang-tidy* {}" --
    ${KO_RUN_CLANG_TIDY} -quiet -p ${CMAKE_BINARY_DIR} ${tidy_args} "^(?!${build_re}/)${source_re}/"
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(static.cppcheck static.clang-tidy PROPERTIES TIMEOUT 300)
