# cppcheck and clang-tidy on the project's own sources, as tests of the
# builds that set KO_STATIC_CHECKS.
option(KO_STATIC_CHECKS "Run cppcheck and clang-tidy on the sources as tests" OFF)
if(NOT KO_STATIC_CHECKS)
  return()
endif()
find_program(KO_CPPCHECK cppcheck REQUIRED)
find_program(KO_RUN_CLANG_TIDY NAMES run-clang-tidy run-clang-tidy-14 REQUIRED)

if(NOT CMAKE_CROSSCOMPILING)
  # Every unit of the project, whichever toolchain compiles it, each set
  # with its platform's library; a backend is checked through the program
  # that includes it.
  set(KO_CHECKED_posix_SOURCES
    programs/testmain.cpp
    programs/webstdin.c
    tests/posix/contract_test.cpp
    tests/posix/create_interposer.c
    tests/posix/testmain_seam.cpp
    tests/codegen/posix_pairs.cpp)
  set(KO_CHECKED_windows_SOURCES
    programs/testwin.cpp
    programs/test.cpp
    crt/start.c
    crt/console.c
    tests/crt/edges.c
    tests/crt/console_seam.c
    tests/crt/probe_pages.c
    tests/win32/contract_test.cpp
    tests/win32/testwin_seam.cpp
    tests/codegen/win32_pairs.cpp)
  set(KO_CHECKED_posix_DEFINES -D__linux__ -D__GNUC__)
  set(KO_CHECKED_windows_DEFINES -D_WIN32 -D__GNUC__)
  # useStlAlgorithm: the project is C-style code with plain loops by rule.
  foreach(platform posix windows)
    add_test(NAME static.cppcheck.${platform}
      COMMAND ${KO_CPPCHECK} --quiet --error-exitcode=1 --inline-suppr --std=c++17
        --enable=warning,style,performance,portability --library=googletest
        --library=${platform} --suppress=useStlAlgorithm ${KO_CHECKED_${platform}_DEFINES}
        ${KO_CHECKED_${platform}_SOURCES}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    set_tests_properties(static.cppcheck.${platform} PROPERTIES TIMEOUT 300)
  endforeach()
endif()

# clang-tidy on every unit of ours that this build compiles, with this
# build's compile commands (so on Windows units with the Windows headers);
# the checks and their reasons are in .clang-tidy.
if(NOT CMAKE_EXPORT_COMPILE_COMMANDS)
  message(FATAL_ERROR "KO_STATIC_CHECKS needs CMAKE_EXPORT_COMPILE_COMMANDS=ON")
endif()
# clang does not find a cross GCC's C++ headers by itself: name them.
set(tidy_args)
if(CMAKE_CROSSCOMPILING)
  set(cxx_headers ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES})
  list(FILTER cxx_headers INCLUDE REGEX "/c\\+\\+")
  foreach(dir ${cxx_headers})
    list(APPEND tidy_args -extra-arg=-isystem${dir})
  endforeach()
endif()
add_test(NAME static.clang-tidy
  COMMAND ${KO_RUN_CLANG_TIDY} -quiet -p ${CMAKE_BINARY_DIR} ${tidy_args}
    "^${PROJECT_SOURCE_DIR}/(programs|tests|thread)/"
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(static.clang-tidy PROPERTIES TIMEOUT 300)
