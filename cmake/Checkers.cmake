# A checker build (KO_CHECKER, from the preset) runs the same programs and
# tests under a run-time checker:
#   tsan      ThreadSanitizer
#   asan      AddressSanitizer and UndefinedBehaviorSanitizer, nothing recovered
#   valgrind  Helgrind and DRD, on the tests labelled valgrind
set(KO_CHECKER "" CACHE STRING "The checker of this build: tsan, asan, valgrind or none")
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
if(KO_CHECKER STREQUAL "valgrind")
  find_program(KO_VALGRIND_COMMAND valgrind REQUIRED)
endif()
