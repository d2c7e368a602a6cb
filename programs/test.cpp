// platform-probe: the Win32 threading facts as the building toolchain's own
// headers define them.
#include <stdint.h>
#include <stdio.h>
#include <windows.h>

// INFINITE is an unsigned 32-bit constant; read as a two's complement int32_t
// without relying on an out-of-range conversion.
static int32_t asSigned(uint32_t bits) {
  return bits > INT32_MAX ? -static_cast<int32_t>(~bits) - 1 : static_cast<int32_t>(bits);
}

int main() {
  puts("Windows!");
  printf("sizeof(CRITICAL_SECTION) = %d\n", static_cast<int>(sizeof(CRITICAL_SECTION)));
  printf("sizeof(CONDITION_VARIABLE) = %d\n", static_cast<int>(sizeof(CONDITION_VARIABLE)));
  printf("STACK_SIZE_PARAM_IS_A_RESERVATION = %d\n", static_cast<int>(STACK_SIZE_PARAM_IS_A_RESERVATION));
  printf("INFINITE = %d\n", static_cast<int>(asSigned(INFINITE)));
  return 0;
}
