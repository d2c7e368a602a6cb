// thread-test-posix with its calls through the seam (program_seam.h).
#include "program_seam.h"

#include "../../programs/testmain.cpp"
