// Prints the uid of the real-limit cases' unprivileged user (unused_uid.h) for
// the process that runs this one: the whole-program limit test.
#include <stdio.h>
#include <unistd.h>

#include "unused_uid.h"

int main(void) {
  printf("%lu\n", (unsigned long)ko_unused_uid(getppid()));
  return 0;
}
