# How the project's tests are made: GoogleTest programs, whole-program tests in
# Python, and what every deliverable goes through the same way.

# GoogleTest from the sources Debian ships, built by each toolchain that has
# the C++ library it needs.
if("cxx-library" IN_LIST KO_TRAITS)
  set(KO_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${KO_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  include(GoogleTest)
endif()
# Debian's Python where there is one: the test command installs its pexpect.
find_program(Python3_EXECUTABLE python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# ko_python_path(): every test of the calling folder finds the harness
# package (PYTHONPATH, the project's root) and the build's manifest
# (KO_MANIFEST, every fact of the build it reads). Each is also told where to
# write its cases: KO_CASES, build/<preset>/cases/<test>.xml. That is a JUnit
# file each (harness/cases.py), read by harness/targets.py. It runs once a
# folder, at its end, once its tests are all added.
function(ko_python_path)
  get_property(done DIRECTORY PROPERTY KO_PYTHON_PATH)
  if(done)
    return()
  endif()
  set_property(DIRECTORY PROPERTY KO_PYTHON_PATH ON)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION
      "PYTHONPATH=path_list_prepend:${PROJECT_SOURCE_DIR}"
      "KO_MANIFEST=set:${CMAKE_BINARY_DIR}/deliverables.json"
      "KO_CASES=set:${CMAKE_BINARY_DIR}/cases/${test}.xml")
  endforeach()
endfunction()

# ko_tests_here(): the calling folder gets ko_python_path at its end. Every
# helper that adds a test calls it, so a folder does not.
function(ko_tests_here)
  get_property(deferred DIRECTORY PROPERTY KO_PYTHON_PATH_DEFERRED)
  if(NOT deferred)
    set_property(DIRECTORY PROPERTY KO_PYTHON_PATH_DEFERRED ON)
    cmake_language(DEFER CALL ko_python_path)
  endif()
endfunction()
ko_tests_here()

# ko_check_python_paths(dir): every folder under dir with tests must have
# had ko_python_path. CMake 3.25 cannot set a test's properties from another
# folder, so a folder whose tests come from bare add_test calls stops the
# configure.
function(ko_check_python_paths dir)
  get_property(tests DIRECTORY ${dir} PROPERTY TESTS)
  get_property(done DIRECTORY ${dir} PROPERTY KO_PYTHON_PATH)
  if(tests AND NOT done)
    message(FATAL_ERROR "${dir} adds tests without the harness's environment: "
      "add them with ko_python_test or ko_program_test (cmake/Testing.cmake)")
  endif()
  get_property(folders DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(folder IN LISTS folders)
    ko_check_python_paths(${folder})
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL ko_check_python_paths ${PROJECT_SOURCE_DIR})

set(KO_TEST_TIMEOUT 120)
set(KO_PROGRAM_TESTS ${CMAKE_SOURCE_DIR}/tests/programs)

# ko_python_test(name script-or-module [args...]): a Python test, its
# script's path or -m and a harness module, in the calling folder.
function(ko_python_test name)
  ko_tests_here()
  add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} ${ARGN})
endfunction()

# Every Wine run of this build shares its prefix and one server, made first
# and kept up through gaps with no Wine program (long native-side checks).
if(KO_RUNNER STREQUAL "wine")
  add_test(NAME wine.prefix COMMAND ${KO_RUN_COMMAND} --server)
  set_tests_properties(wine.prefix PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
  add_test(NAME wine.stop COMMAND ${KO_RUN_COMMAND} --stop)
  set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP wine)
  set(KO_TEST_PROPERTIES TIMEOUT ${KO_TEST_TIMEOUT} FIXTURES_REQUIRED wine)
else()
  set(KO_TEST_PROPERTIES TIMEOUT ${KO_TEST_TIMEOUT})
endif()

# Runs that must all give the normal run, alone (repeated) and under the
# load of a short stress run (scripts/stress.sh makes long ones); fewer
# where an emulator starts each one. A native program runs once on its
# oldest processor model; each full-system boot runs KO_KERNEL_RUNS. The
# tests read them from the manifest (cmake/Manifest.cmake).
if(KO_RUNNER STREQUAL "host")
  set(KO_REPEATED_RUNS 500)
  set(KO_STRESS_RUNS 500)
else()
  set(KO_REPEATED_RUNS 30)
  set(KO_STRESS_RUNS 50)
endif()
set_property(GLOBAL PROPERTY KO_RUNS repeated ${KO_REPEATED_RUNS} stress ${KO_STRESS_RUNS}
  oldest_cpu 1 kernel ${KO_KERNEL_RUNS})

# ko_gtest(target sources...): a GoogleTest program, each case its own CTest test,
# <target>.<suite>.<case>.
function(ko_gtest target)
  ko_tests_here()
  add_executable(${target} ${ARGN})
  ko_program(${target})
  target_link_libraries(${target} PRIVATE GTest::gtest_main Threads::Threads)
  if(EMSCRIPTEN)
    # GoogleTest captures output with dup, which Emscripten has in its own
    # in-memory files only, not on the machine's descriptors.
    target_link_options(${target} PRIVATE -sNODERAWFS=0)
  endif()
  gtest_discover_tests(${target} TEST_PREFIX ${target}. DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES ${KO_TEST_PROPERTIES})
  # The cases' environment, set by a file of its own once CTest has found
  # them: gtest_discover_tests' PROPERTIES would split a list of several
  # variables. KO_MANIFEST: how the program runs, for the cases that cannot
  # run emulated; the checker's options (Checkers.cmake).
  set(env KO_MANIFEST=${CMAKE_BINARY_DIR}/deliverables.json ${KO_CHECKER_ENVIRONMENT})
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake)
  file(GENERATE OUTPUT ${file} CONTENT "if(${target}_TESTS)
  set_tests_properties(\${${target}_TESTS} PROPERTIES ENVIRONMENT [==[${env}]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# ko_program_test(name script program [ENV var=value...]): a whole-program test
# of the program (a deliverable or a test build of one), told, for a
# deliverable, its name, with the checker's options.
function(ko_program_test name script program)
  cmake_parse_arguments(ARG "" "" "ENV" ${ARGN})
  get_property(deliverables GLOBAL PROPERTY KO_PROGRAMS)
  set(env ${KO_CHECKER_ENVIRONMENT} KO_PROGRAM=$<TARGET_FILE:${program}>)
  if(program IN_LIST deliverables)
    list(APPEND env KO_DELIVERABLE=${program})
  endif()
  # A plain path, not the imported target: CTest would run a target under the emulator.
  ko_python_test(${name} ${KO_PROGRAM_TESTS}/${script})
  set_tests_properties(${name} PROPERTIES ${KO_TEST_PROPERTIES} ENVIRONMENT "${env};${ARG_ENV}")
endfunction()

# ko_deliverable_tests(program): what every deliverable goes through the same
# way. harness/expected.py tells the tests what its normal run is.
# - Every program: the normal run itself, hostile standard streams and a
#   short stress run.
# - An ELF file: also its hardening.
# - In a valgrind build: also Helgrind and DRD.
function(ko_deliverable_tests program)
  ko_program_test(${program}.normal test_normal_run.py ${program})
  ko_program_test(${program}.streams test_streams.py ${program})
  ko_program_test(${program}.stress stress.py ${program})
  # Its load would slow down every test beside it.
  set_tests_properties(${program}.stress PROPERTIES RUN_SERIAL TRUE TIMEOUT 600)
  # A native build also runs once on its target's oldest processor model.
  if(KO_OLDEST_CPU_COMMAND)
    ko_program_test(${program}.oldest-cpu test_normal_run.py ${program} ENV KO_OLDEST_CPU=1)
  endif()
  if(KO_ELF)
    ko_program_test(${program}.hardening test_hardening.py ${program})
  endif()
  if(KO_CHECKER STREQUAL "valgrind")
    ko_program_test(${program}.valgrind test_valgrind.py ${program})
    set_tests_properties(${program}.valgrind PROPERTIES LABELS valgrind)
  endif()
endfunction()

# ko_valgrind_gtest(target [EXCLUDE filter]): in a valgrind build, the whole
# GoogleTest program once under each thread checker; any report fails it.
function(ko_valgrind_gtest target)
  cmake_parse_arguments(ARG "" "EXCLUDE" "" ${ARGN})
  if(KO_CHECKER STREQUAL "valgrind")
    foreach(tool helgrind drd)
      ko_tests_here()
      add_test(NAME ${target}.${tool} COMMAND ${KO_VALGRIND_COMMAND} --tool=${tool} --quiet
        --error-exitcode=99 $<TARGET_FILE:${target}> --gtest_filter=-${ARG_EXCLUDE})
      set_tests_properties(${target}.${tool} PROPERTIES LABELS valgrind TIMEOUT 600)
    endforeach()
  endif()
endfunction()
