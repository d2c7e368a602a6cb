// The faulty fixture program with its calls through the seam (program_seam.h).
#include "program_seam.h"

#include "faulty_workers.cpp"
