// Stack probes, which the compiler calls before it makes a frame of a page or
// more. Windows commits a thread's stack a guard page at a time. So the pages
// of the new frame are touched in order from the top down, none skipped.
// Each is in the compiler's own calling convention; the size is in EAX/RAX.
#if defined(__x86_64__)
// ___chkstk_ms changes no register and leaves RSP for the caller to lower.
__asm__(
    "  .text\n"
    "  .globl ___chkstk_ms\n"
    "  .def ___chkstk_ms; .scl 2; .type 32; .endef\n"
    "  .seh_proc ___chkstk_ms\n"
    "___chkstk_ms:\n"
    "  pushq %rcx\n"
    "  .seh_pushreg %rcx\n"
    "  pushq %rax\n"
    "  .seh_pushreg %rax\n"
    "  .seh_endprologue\n"
    "  leaq 24(%rsp), %rcx\n"  // the caller's RSP
    "1:\n"
    "  cmpq $0x1000, %rax\n"
    "  jb 2f\n"
    "  subq $0x1000, %rcx\n"
    "  orq $0, (%rcx)\n"
    "  subq $0x1000, %rax\n"
    "  jmp 1b\n"
    "2:\n"
    "  subq %rax, %rcx\n"
    "  orq $0, (%rcx)\n"
    "  popq %rax\n"
    "  popq %rcx\n"
    "  ret\n"
    "  .seh_endproc\n");
#elif defined(__i386__)
// _alloca lowers ESP by the size itself and may change EAX.
__asm__(
    "  .text\n"
    "  .globl __alloca\n"
    "  .def __alloca; .scl 2; .type 32; .endef\n"
    "__alloca:\n"
    "  pushl %ecx\n"
    "  leal 8(%esp), %ecx\n"  // the caller's ESP
    "1:\n"
    "  cmpl $0x1000, %eax\n"
    "  jb 2f\n"
    "  subl $0x1000, %ecx\n"
    "  orl $0, (%ecx)\n"
    "  subl $0x1000, %eax\n"
    "  jmp 1b\n"
    "2:\n"
    "  subl %eax, %ecx\n"
    // Not left to the push below: where ECX is not a multiple of 4, that
    // push spans two pages, and the processor reaches the lower one first.
    "  orl $0, (%ecx)\n"
    "  movl %esp, %eax\n"  // the saved ECX, then the return address
    "  movl %ecx, %esp\n"
    "  movl (%eax), %ecx\n"
    "  pushl 4(%eax)\n"
    "  ret\n");
#endif
