# A checker build (KO_CHECKER, from the preset) runs the same programs and
# tests under a run-time checker:
#   tsan      ThreadSanitizer
#   asan      AddressSanitizer and UndefinedBehaviorSanitizer, nothing recovered
#   valgrind  Helgrind and DRD, on the tests labelled valgrind
set(KO_CHECKER "" CACHE STRING "The checker of this build: tsan, asan, valgrind, or empty for none")
set(KO_SANITIZE_tsan -fsanitize=thread)
set(KO_SANITIZE_asan -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
if(KO_CHECKER STREQUAL "tsan" OR KO_CHECKER STREQUAL "asan")
  add_compile_options(${KO_SANITIZE_${KO_CHECKER}})
  add_link_options(${KO_SANITIZE_${KO_CHECKER}})
  # Sanitizer run-times reserve most of the address space at start-up, so a
  # limit on it cannot be tested there, and timing them measures the checker.
  set(KO_SANITIZED ON)
elseif(KO_CHECKER STREQUAL "valgrind" OR KO_CHECKER STREQUAL "")
  set(KO_SANITIZED OFF)
else()
  message(FATAL_ERROR "KO_CHECKER is ${KO_CHECKER}: tsan, asan, valgrind or empty")
endif()
# The sanitizer's run-time options, in every test of the build however CTest
# is started (Testing.cmake's test functions set them). The first report, a
# leak too, ends the program with status 66. The creation seam is preloaded
# before the ASan run-time on purpose.
set(KO_CHECKER_ENVIRONMENT_tsan "TSAN_OPTIONS=halt_on_error=1 exitcode=66")
set(KO_CHECKER_ENVIRONMENT_asan
  "ASAN_OPTIONS=detect_leaks=1 halt_on_error=1 exitcode=66 verify_asan_link_order=0"
  "UBSAN_OPTIONS=halt_on_error=1 print_stacktrace=1 exitcode=66")
set(KO_CHECKER_ENVIRONMENT ${KO_CHECKER_ENVIRONMENT_${KO_CHECKER}})
if(KO_CHECKER STREQUAL "valgrind")
  find_program(KO_VALGRIND_COMMAND valgrind REQUIRED)
endif()
