// Started with one argument and the same text in KO_TEXT: says whether its
// environment reached it as its arguments did, byte for byte.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  const char* text = std::getenv("KO_TEXT");
  if (argc != 2 || text == nullptr) {
    (void)std::puts("usage: KO_TEXT=TEXT environment TEXT");
    return 2;
  }
  if (std::strcmp(argv[1], text) != 0) {
    (void)std::printf("argument %s, environment %s\n", argv[1], text);
    return 1;
  }
  (void)std::puts("same");
  return 0;
}
