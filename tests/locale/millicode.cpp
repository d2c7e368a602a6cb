// Divisions by a value known only at run time: hppa makes the 32-bit ones
// calls to its compiler's millicode, declared to the assembler by a word
// it reads case-blind, and the 64-bit one a call to the compiler's library.
int main(int argc, char**) {
  const long long wide = 0x123456789LL * argc;
  const int narrow = 1000 * argc;
  const auto unsigned_narrow = static_cast<unsigned>(narrow);
  return static_cast<int>(wide / (argc + 1) % 7) + narrow / (argc + 2) % 3 +
         static_cast<int>(unsigned_narrow % static_cast<unsigned>(argc + 4));
}
