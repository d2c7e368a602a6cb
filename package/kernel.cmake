# Fills in the kernel's line of a Linux archive's README.txt (IN, with the
# rest filled in at configure time, to OUT) from the shipped PROGRAM's own
# ELF note of its oldest kernel (NT_GNU_ABI_TAG, as READELF shows it under
# LC_ALL=C). LIBC is its C library; FILTERED: the archive test runs it with
# every system call newer than that kernel failing; RUNNER: how it runs here.
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${READELF} -n ${PROGRAM}
  OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
if(notes MATCHES "OS: Linux, ABI: ([0-9]+\\.[0-9]+\\.[0-9]+)")
  set(KO_KERNEL_TEXT "Linux ${CMAKE_MATCH_1} or later, the oldest its C library (${LIBC})
            was built for, as the program's ELF note (NT_GNU_ABI_TAG) says;")
  if(FILTERED)
    string(APPEND KO_KERNEL_TEXT " tested
            here with every system call newer than that failing (ENOSYS), as they
            fail there; its other differences (flags an old call does not know
            yet) are not tested.")
  elseif(RUNNER STREQUAL "qemu")
    string(APPEND KO_KERNEL_TEXT " not
            tested on an older kernel: qemu-user makes its system calls on this
            machine's kernel.")
  else()
    string(APPEND KO_KERNEL_TEXT " not
            tested on an older kernel.")
  endif()
else()
  set(KO_KERNEL_TEXT "none named: its C library (${LIBC}) writes no oldest kernel into
            it (it has no ELF note, NT_GNU_ABI_TAG, of one), and it was not
            tested on an older kernel than this machine's.")
endif()
configure_file(${IN} ${OUT} @ONLY)
