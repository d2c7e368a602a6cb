# Every tool the build runs reads and writes as in the C locale, whatever the
# user's: an assembler that folds case by the user's rules misreads its input
# (hppa's reads MILLICODE as an unknown word under Turkish rules).
# Included once, before the project's languages are enabled.

# Configure time: the compilers' checks and every try_compile build.
set(ENV{LC_ALL} C)
# Build time: each compile, link (static libraries too) and custom command is
# started through env, outside any launcher a user gives (ccache, say).
foreach(rule COMPILE LINK CUSTOM)
  set_property(GLOBAL PROPERTY RULE_LAUNCH_${rule} "env LC_ALL=C")
endforeach()
