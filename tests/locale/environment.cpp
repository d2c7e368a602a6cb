// Started with one argument and the same text in KO_TEXT: says whether its
// environment reached it as its arguments did, byte for byte. C headers
// only: the musl builds have no C++ library.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  const char* text = getenv("KO_TEXT");
  if (argc != 2 || text == nullptr) {
    (void)puts("usage: KO_TEXT=TEXT environment TEXT");
    return 2;
  }
  if (strcmp(argv[1], text) != 0) {
    (void)printf("argument %s, environment %s\n", argv[1], text);
    return 1;
  }
  (void)puts("same");
  return 0;
}
