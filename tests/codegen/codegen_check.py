"""The layer's machine code against the bare platform calls it wraps.

The object holds, for each operation OP of the layer unit it includes, the
layer's own out-of-line OP, a function layer_OP that calls it and a function
raw_OP that makes the bare platform call with the same arguments. The
operations are the functions the layer unit defines, read from its source, so
an operation the object lacks, or that compiled to nothing, fails rather than
drops out of the comparison. Each pair is read back with objdump, addresses
and symbol names normalised, and must be the same instruction sequence.
createThread is the one operation that does more than its call; there each
path through the two functions must differ by exactly the instructions
recorded for this object format in CREATE_EXTRA, nothing more and nothing
less.

How a listing reads (comments, padding, branches, delay slots) is a matter
of the instruction set: ARCHS holds that as data, one entry each.

usage: codegen_check.py --objdump OBJDUMP --object FILE --pairs SOURCE
                        --backend posix|win32 [--skip REASON]
"""

import argparse
import collections
import dataclasses
import difflib
import itertools
import os
import re
import subprocess
import sys

SKIP = 77


def opposites(form, *pairs):
    """Conditional branches FORM.format(c) for pairs of opposite conditions, each to its opposite."""
    table = {}
    for a, b in pairs:
        table[form.format(a)], table[form.format(b)] = form.format(b), form.format(a)
    return table


@dataclasses.dataclass(frozen=True)
class Arch:
    """How objdump's listing of one instruction set reads."""
    formats: str                   # objdump's file formats of this instruction set
    branches: dict                 # conditional branch mnemonic -> its opposite
    jumps: tuple                   # unconditional branches
    ends: str                      # a line after which a path does not go on: return, tail call, trap
    padding: str = r"nop$"         # alignment filler, never executed
    comment: str = None            # where objdump's comment on an instruction begins
    hints: str = None              # parts of a branch mnemonic that only hint or size it
    options: tuple = ()            # objdump options for this set
    delay: str = None              # branches whose next instruction runs before they take effect
    annul: str = None              # the mark of a branch whose delay slot may be skipped
    annul_by_direction: bool = False   # skipped when taken forward or not taken backward
    linear: tuple = ()             # branches to a label that fall through (reading the pc)
    entry_prefix: str = ""         # what the object puts before a function's code symbol
    variant: tuple = None          # (options, pattern, name): code generators sharing a format


CONDITIONS_68K = (("eq", "ne"), ("lt", "ge"), ("le", "gt"), ("mi", "pl"), ("cs", "cc"),
                  ("hi", "ls"), ("vs", "vc"))
CONDITIONS_PA = (("=", "<>"), ("<", ">="), ("<=", ">"), ("<<", ">>="), ("<<=", ">>"),
                 ("od", "ev"), ("sv", "nsv"))

ARCHS = {
    "x86": Arch(
        formats=r"i386|x86-64",
        # Intel syntax, which the recorded differences are written in.
        options=("-M", "intel"),
        branches=opposites("j{}", ("e", "ne"), ("s", "ns"), ("l", "ge"), ("le", "g"),
                           ("b", "ae"), ("be", "a"), ("o", "no"), ("p", "np")),
        jumps=("jmp",), ends=r"(ret|ud2|jmp)\b", comment=r"\s+#",
        padding=r"(nop|xchg +ax,ax$|data16 |cs nop|lea +(e[sd]i),\[\2(\+eiz\*1)?\+0x0\]$)"),
    "arm": Arch(
        formats=r"littlearm|bigarm",
        branches={**opposites("b{}", ("eq", "ne"), ("lt", "ge"), ("le", "gt"), ("mi", "pl"),
                              ("cs", "cc"), ("hi", "ls"), ("vs", "vc")),
                  **opposites("cb{}", ("z", "nz"))},
        jumps=("b",), ends=r"(bx lr|pop \{.*\bpc\}|ldm.*\bpc\}|b <|udf)", comment=r"\s+@",
        hints=r"\.[nw]$",
        # Debian's armhf compiler emits Thumb-2, its armel compiler ARM code;
        # the object's mapping symbols say which it holds.
        variant=(("--special-syms", "-t"), r"\s\$t(\.\w+)?$", "Thumb")),
    "aarch64": Arch(
        formats=r"aarch64",
        branches={**opposites("b.{}", ("eq", "ne"), ("lt", "ge"), ("le", "gt"), ("mi", "pl"),
                              ("hs", "lo"), ("hi", "ls"), ("vs", "vc")),
                  **opposites("cb{}", ("z", "nz")), **opposites("tb{}", ("z", "nz"))},
        jumps=("b",), ends=r"(ret|b <|br |brk)", comment=r"\s+//"),
    "riscv": Arch(
        formats=r"riscv",
        branches=opposites("b{}", ("eqz", "nez"), ("ltz", "gez"), ("lez", "gtz"), ("eq", "ne"),
                           ("lt", "ge"), ("ltu", "geu"), ("gt", "le"), ("gtu", "leu")),
        jumps=("j",), ends=r"(ret|jr |ebreak)", comment=r"\s+#"),
    "powerpc": Arch(
        formats=r"powerpc",
        branches=opposites("b{}", ("eq", "ne"), ("lt", "ge"), ("gt", "le"), ("so", "ns")),
        jumps=("b",), ends=r"(blr|bctr|b <|trap)", hints=r"[+-]$",
        padding=r"(nop|ori r2,r2,0)$",
        # Position-independent 32-bit code reads its own address by a branch
        # and link to the next instruction.
        linear=("bcl",),
        # The 64-bit big-endian ABI's code symbols are the function names
        # after a dot (the plain names are its descriptors).
        entry_prefix="."),
    "s390": Arch(
        formats=r"s390",
        branches=opposites("j{}", ("e", "ne"), ("h", "nh"), ("l", "nl"), ("he", "nhe"),
                           ("le", "nle"), ("lh", "nlh"), ("o", "no")),
        jumps=("j",), ends=r"(br %r14|jg? <)", padding=r"nopr( %r7)?$"),
    "mips": Arch(
        formats=r"mips",
        branches={**opposites("b{}", ("eqz", "nez"), ("ltz", "gez"), ("lez", "gtz"), ("eq", "ne")),
                  **opposites("b{}l", ("eqz", "nez"), ("ltz", "gez"), ("lez", "gtz"), ("eq", "ne"))},
        jumps=("b", "j"), ends=r"(jr |j <|b <|break|teq)",
        # Every branch and jump has a delay slot; a "likely" branch runs its
        # slot only when taken.
        delay=r"(?!break)[bj]", annul=r"^b(eq|ne|lt|ge|le|gt)z?l$"),
    "sparc": Arch(
        formats=r"sparc",
        branches={**opposites("b{}", ("e", "ne"), ("l", "ge"), ("le", "g"), ("cs", "cc"),
                              ("leu", "gu"), ("neg", "pos"), ("vs", "vc")),
                  **opposites("br{}", ("z", "nz"), ("lz", "gez"), ("lez", "gz"))},
        jumps=("ba", "b"), ends=r"(return|retl?$|jmp |illtrap)", comment=r"\s+!",
        # A delay slot after every branch, call and return; ",a" annuls it
        # unless a conditional branch is taken (always, for ba,a).
        delay=r"(b[a-z]*|fb[a-z]*|call|jmpl|jmp|retl?|return)\b", annul=r",a\b", hints=r",(a|pt|pn)\b"),
    "alpha": Arch(
        formats=r"alpha",
        branches=opposites("b{}", ("eq", "ne"), ("lt", "ge"), ("le", "gt"), ("lbc", "lbs")),
        jumps=("br",), ends=r"(ret|br <|jmp |halt|call_pal)", padding=r"(nop|unop|fnop)$"),
    "hppa": Arch(
        formats=r"hppa",
        branches={name: opposite
                  for form in ("movb,{}", "movib,{}", "cmpb,{}", "cmpib,{}", "addb,{}", "addib,{}",
                               "comb,{}", "comib,{}", "bb,{}")
                  for name, opposite in opposites(form, *CONDITIONS_PA).items()},
        jumps=("b", "b,l"), ends=r"(bv |be |b <)",
        # A delay slot after every branch; ",n" nullifies it on a taken
        # forward or untaken backward conditional branch, always on the others.
        delay=r"(b|bl|bv|be|ble|bve|cmpb|cmpib|comb|comib|addb|addib|movb|movib|bb)(,|\s|$)",
        annul=r",n$", annul_by_direction=True, hints=r",n$"),
    "m68k": Arch(
        formats=r"m68k",
        branches={name: opposite for form in ("b{}", "b{}s", "b{}w", "b{}l", "j{}")
                  for name, opposite in opposites(form, *CONDITIONS_68K).items()},
        jumps=("bras", "braw", "bral", "bra", "jra"), ends=r"(rts|jmp |bra[swl]? <|jra <|illegal)"),
}

# What the layer's createThread executes beyond the bare call, per backend
# and object format: for each path through layer_createThread, the
# instructions it adds to the path of raw_createThread paired with it and
# those it leaves out, as (added, removed). An instruction the two write
# with other registers counts as one added and one left out.
# POSIX: the caller's sign test of the value (the -1 it falls back to, the
# test, the conditional move) on both paths, and on the failure path the
# negation of the widened error number, which replaces the bare caller's
# plain -1. On i386 Linux the value is 64 bits in two registers: its sign
# test is a compare with -1 by cmp and sbb and two conditional moves, with
# the copies they need, and its negation is neg, adc, neg.
# Where the sign test is a branch, a path runs for each way it falls, also
# the way no real result takes (a negative thread value, an error whose
# negation is not negative); each such path answers to the bare path with
# the same outcome of the error test.
# Win32: the null test, the -1, the test and the conditional move.
MIPS64 = [
    # The error's doubleword negation, then the sign test as slti, the -1 and
    # a conditional move, where the bare call's -1 sits in the branch's delay
    # slot and so runs on both paths.
    (("dnegu v0,v0", "li v1,-1", "movn v0,v1,a0", "slti a0,v0,0"), ("li v0,-1",)),
    (("li v1,-1", "movn v0,v1,a0", "slti a0,v0,0"), ("li v0,-1",)),
]
PPC64 = [
    # neg, then cmpdi and a branch around the -1.
    (("cmpdi r3,0", "if bge"), ()),
    (("cmpdi r3,0", "if bge", "neg r3,r3"), ("li r3,-1",)),
    (("cmpdi r3,0", "if blt", "li r3,-1"), ()),
    (("cmpdi r3,0", "if blt", "neg r3,r3"), ()),
]
CREATE_EXTRA = {
    ("posix", "elf64-x86-64"): [
        (("mov rdx,0xffffffffffffffff", "test rax,rax", "cmovs rax,rdx"), ()),
        (("cdqe", "neg rax", "mov rdx,0xffffffffffffffff", "test rax,rax", "cmovs rax,rdx"),
         ("mov rax,0xffffffffffffffff",)),
    ],
    ("posix", "pe-x86-64"): [
        (("mov rdx,0xffffffffffffffff", "test rax,rax", "cmovs rax,rdx"), ()),
        (("cdqe", "neg rax", "mov rdx,0xffffffffffffffff", "test rax,rax", "cmovs rax,rdx"),
         ("mov rax,0xffffffffffffffff",)),
    ],
    ("posix", "pe-i386"): [
        (("mov edx,0xffffffff", "test eax,eax", "cmovs eax,edx"), ()),
        (("neg eax", "mov edx,0xffffffff", "test eax,eax", "cmovs eax,edx"),
         ("mov eax,0xffffffff",)),
    ],
    ("posix", "elf32-i386"): [
        # The thread read into ecx:ebx rather than eax:edx, then the sign test.
        (("mov ecx,DWORD PTR [esi]", "xor ebx,ebx",
          "mov eax,0xffffffff", "mov edx,0xffffffff", "mov esi,ebx", "cmp ecx,eax", "sbb esi,edx",
          "cmovge eax,ecx", "cmovge edx,ebx"),
         ("mov eax,DWORD PTR [esi]", "xor edx,edx")),
        # The error widened and negated in ecx:ebx, then the same sign test.
        (("mov ecx,eax", "mov ebx,eax", "sar ebx,0x1f", "neg ecx", "adc ebx,0x0", "neg ebx",
          "mov esi,ebx", "cmp ecx,eax", "sbb esi,edx", "cmovge eax,ecx", "cmovge edx,ebx"),
         ()),
    ],
    ("win32", "pe-i386"): [
        (("mov edx,0xffffffff", "test eax,eax", "cmove eax,edx"), ()),
    ],
    ("win32", "pe-x86-64"): [
        (("mov rdx,0xffffffffffffffff", "test rax,rax", "cmove rax,rdx"), ()),
    ],
    # The 32-bit ARM value is r1:r0. ARM code: the bare call picks its -1 by
    # predication, the layer branches around the negation of the widened
    # error (asr, rsbs, rsc), then its sign test is cmp and two predicated -1.
    ("posix", "elf32-littlearm"): [
        (("asr r3, r1, #31", "cmp r1, #0", "if bne", "mvnlt r0, #0", "mvnlt r1, #0",
          "rsbs r0, r1, #0", "rsc r1, r3, #0"), ("movne r1, r0", "mvnne r0, #0")),
        (("cmp r1, #0", "if beq", "mvnlt r0, #0", "mvnlt r1, #0"), ("movne r1, r0", "mvnne r0, #0")),
    ],
    # Thumb-2: the negation (asrs, negs, sbc) runs before the error test on
    # both paths, the thread is read into r3, and the sign test is cmp and an
    # it block that picks the value or -1, -1.
    ("posix", "elf32-littlearm Thumb"): [
        (("asrs r2, r0, #31", "cmp r1, #0", "itee ge", "ldr r3, [r4, #0]", "movge r0, r3",
          "movlt.w r0, #4294967295", "movlt.w r1, #4294967295", "negs r3, r0",
          "sbc.w r1, r2, r2, lsl #1"), ("ldr r0, [r4, #0]",)),
        (("asrs r2, r0, #31", "cmp r1, #0", "itee ge", "movge r0, r3", "movlt.w r0, #4294967295",
          "movlt.w r1, #4294967295", "negs r3, r0", "sbc.w r1, r2, r2, lsl #1"),
         ("mov r1, r0", "mov.w r0, #4294967295")),
    ],
    # sxtw and neg, then cmp and csinv (the value or not zero, -1).
    ("posix", "elf64-littleaarch64"): [
        (("cmp x0, #0x0", "csinv x0, x0, xzr, ge"), ()),
        (("cmp x0, #0x0", "csinv x0, x0, xzr, ge", "neg x0, x0", "sxtw x0, w0"),
         ("mov x0, #0xffffffffffffffff",)),
    ],
    # neg, then bgez around the -1.
    ("posix", "elf64-littleriscv"): [
        (("if bgez a0",), ()),
        (("if bgez a0", "neg a0,a0"), ("li a0,-1",)),
        (("if bltz a0", "li a0,-1"), ()),
        (("if bltz a0", "neg a0,a0"), ()),
    ],
    # The value is r3:r4. The error is tested by mr., which keeps it in r4
    # for the negation (srawi, subfic, subfze) where the bare call compares;
    # on success the high word is cleared by li; the sign test is the bare
    # call's cmpwi, now of the high word, and bge around the -1, -1.
    ("posix", "elf32-powerpc"): [
        (("if bge", "li r3,0", "mr. r4,r3"), ()),
        (("if bge", "mr. r4,r3", "srawi r3,r4,31", "subfic r4,r4,0", "subfze r3,r3"),
         ("li r3,-1", "li r4,-1")),
        (("if blt", "li r3,-1", "li r3,0", "li r4,-1", "mr. r4,r3"), ()),
        (("if blt", "mr. r4,r3", "srawi r3,r4,31", "subfic r4,r4,0", "subfze r3,r3"), ()),
    ],
    ("posix", "elf64-powerpc"): PPC64,
    ("posix", "elf64-powerpcle"): PPC64,
    # lcgr, then ltgr, the -1 and a load on condition.
    ("posix", "elf64-s390"): [
        (("lcgr %r2,%r2", "lghi %r1,-1", "locgrnhe %r2,%r1", "ltgr %r2,%r2"), ("lghi %r2,-1",)),
        (("lghi %r1,-1", "locgrnhe %r2,%r1", "ltgr %r2,%r2"), ()),
    ],
    # The 32-bit MIPS value is a register pair, high word first in memory
    # order. The error's high word (srl) fills the error test's delay slot,
    # where the bare call has a nop or its -1; the negation is sltu, subu,
    # negu; the sign test is bgez of the high word, the move of the high
    # word in its slot, and the -1, -1 it skips.
    ("posix", "elf32-tradbigmips"): [
        (("if bgez a0", "move a0,zero", "move v0,a0", "srl a0,v0,0x1f"), ("nop",)),
        (("if bgez a0", "move v0,a0", "negu v1,v0", "sltu v1,zero,v0", "srl a0,v0,0x1f",
          "subu a0,a0,v1"), ("li v0,-1", "li v1,-1", "nop")),
        (("if bltz a0", "li v0,-1", "li v1,-1", "move a0,zero", "move v0,a0", "srl a0,v0,0x1f"),
         ("nop",)),
        (("if bltz a0", "move v0,a0", "negu v1,v0", "sltu v1,zero,v0", "srl a0,v0,0x1f",
          "subu a0,a0,v1"), ("nop",)),
    ],
    ("posix", "elf32-tradlittlemips"): [
        (("if bgez v1", "negu v0,v0", "sltu a0,zero,v0", "srl v1,v0,0x1f", "subu v1,v1,a0"),
         ("li v0,-1", "li v1,-1")),
        (("if bgez v1", "srl v1,v0,0x1f"), ("li v0,-1",)),
        (("if bltz v1", "li v1,-1", "srl v1,v0,0x1f"), ()),
        (("if bltz v1", "negu v0,v0", "sltu a0,zero,v0", "srl v1,v0,0x1f", "subu v1,v1,a0"), ()),
    ],
    ("posix", "elf64-tradbigmips"): MIPS64,
    ("posix", "elf64-tradlittlemips"): MIPS64,
    # neg in the error test's delay slot (both paths, where the bare call has
    # a nop), then the -1 and movrgez into the return register before the
    # return; the bare call reads the thread after it, in the caller's
    # register window, hence [ %o0 ] there and [ %i0 ] here.
    ("posix", "elf64-sparc"): [
        (("ldx [ %i0 ], %o0", "mov -1, %i0", "movrgez %o0, %o0, %i0", "neg %o0"),
         ("ldx [ %o0 ], %o0",)),
        (("mov -1, %i0", "movrgez %o0, %o0, %i0", "neg %o0"), ("mov -1, %o0",)),
    ],
    # The bare call copies the error to t0 and tests that, with its -1 in
    # v0; the layer tests v0 itself and puts the sign test's -1 in t0, then
    # cmovge and the move back. The copy also moves the bare call's gp
    # reload one instruction apart, hence the two GPDISP distances.
    ("posix", "elf64-alpha"): [
        (("cmovge v0,v0,t0", "if beq v0", "lda t0,-1", "ldah gp,0(ra) <.text+0x4>", "mov t0,v0"),
         ("if beq t0", "lda v0,-1", "ldah gp,0(ra) <.text+0x8>", "mov v0,t0")),
        (("cmovge v0,v0,t0", "if bne v0", "lda t0,-1", "ldah gp,0(ra) <.text+0x4>", "mov t0,v0",
          "negq v0,v0"), ("if bne t0", "lda v0,-1", "ldah gp,0(ra) <.text+0x8>", "mov v0,t0")),
    ],
    # The value is ret0:ret1. The error test's movb keeps the error in r20
    # (the bare call's moves it onto itself); the negation is copy, extrw,s,
    # sub, sub,b; the sign test is movb,>= of the high word around the
    # -1, -1, after the copy of the cleared high word.
    ("posix", "elf32-hppa-linux"): [
        (("copy r20,ret0", "copy ret0,ret1", "if movb,< ret0,ret0", "if movb,= ret0,r20",
          "ldi -1,ret0"), ("if movb,= ret0,ret0",)),
        (("copy r20,ret0", "if movb,= ret0,r20", "if movb,>= ret0,ret0"), ("if movb,= ret0,ret0",)),
        (("copy r20,ret1", "extrw,s r20,0,1,ret0", "if movb,< ret0,ret0", "if movb,<> ret0,r20",
          "sub r0,ret1,ret1", "sub,b r0,ret0,ret0"), ("if movb,<> ret0,ret0",)),
        (("copy r20,ret1", "extrw,s r20,0,1,ret0", "if movb,<> ret0,r20", "if movb,>= ret0,ret0",
          "sub r0,ret1,ret1", "sub,b r0,ret0,ret0"),
         ("copy ret0,ret1", "if movb,<> ret0,ret0", "ldi -1,ret0")),
    ],
    # The value is d0:d1, built in d2:d3, two more registers to save: the
    # save and restore of d2-d3 with a2 and the arguments' stack offsets 8
    # further are that frame. The negation is movel, smi, extbl, negl,
    # negxl; the sign test is tstl of the high word and a branch to the
    # bare call's -1, -1.
    ("posix", "elf32-m68k"): [
        (("clrl %d2", "if bges", "moveal %sp@(16),%a2", "movel %a2@,%d3", "movel %d2,%d0",
          "movel %d3,%d1", "movel %sp@(24),%sp@-", "movel %sp@(24),%sp@-",
          "moveml %d2-%d3/%a2,%sp@-", "moveml %sp@+,%d2-%d3/%a2", "tstl %d2"),
         ("moveal %sp@(8),%a2", "moveal %sp@+,%a2", "movel %a2,%sp@-", "movel %a2@,%d1",
          "movel %sp@(16),%sp@-", "movel %sp@(16),%sp@-")),
        (("clrl %d2", "if blts", "moveal %sp@(16),%a2", "movel %a2@,%d3", "movel %d2,%d0",
          "movel %d3,%d1", "movel %sp@(24),%sp@-", "movel %sp@(24),%sp@-",
          "moveml %d2-%d3/%a2,%sp@-", "moveml %sp@+,%d2-%d3/%a2", "moveq #-1,%d0", "moveq #-1,%d1",
          "tstl %d2"),
         ("moveal %sp@(8),%a2", "moveal %sp@+,%a2", "movel %a2,%sp@-", "movel %a2@,%d1",
          "movel %sp@(16),%sp@-", "movel %sp@(16),%sp@-")),
        (("extbl %d2", "if bges", "moveal %sp@(16),%a2", "movel %d0,%d3", "movel %d2,%d0",
          "movel %d3,%d1", "movel %sp@(24),%sp@-", "movel %sp@(24),%sp@-",
          "moveml %d2-%d3/%a2,%sp@-", "moveml %sp@+,%d2-%d3/%a2", "negl %d3", "negxl %d2",
          "smi %d2", "tstl %d2"),
         ("moveal %sp@(8),%a2", "moveal %sp@+,%a2", "movel %a2,%sp@-", "movel %sp@(16),%sp@-",
          "movel %sp@(16),%sp@-", "moveq #-1,%d0", "moveq #-1,%d1")),
        (("extbl %d2", "if blts", "moveal %sp@(16),%a2", "movel %d0,%d3", "movel %d2,%d0",
          "movel %d3,%d1", "movel %sp@(24),%sp@-", "movel %sp@(24),%sp@-",
          "moveml %d2-%d3/%a2,%sp@-", "moveml %sp@+,%d2-%d3/%a2", "negl %d3", "negxl %d2",
          "smi %d2", "tstl %d2"),
         ("moveal %sp@(8),%a2", "moveal %sp@+,%a2", "movel %a2,%sp@-", "movel %sp@(16),%sp@-",
          "movel %sp@(16),%sp@-")),
    ],
}


def arch_of(fmt):
    """The instruction set of objdump's file format FMT, None if it is none the checker knows."""
    return next((arch for arch in ARCHS.values() if re.search(arch.formats, fmt)), None)


def as_found(differences):
    """Differences in the order create_difference gives them."""
    return sorted((tuple(sorted(added)), tuple(sorted(removed))) for added, removed in differences)


FUNCTION = re.compile(r"^([0-9a-f]+) <(.+)>:$")
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\t(.*)$")
RELOCATION = re.compile(r"^\s+([0-9a-f]+): (\S+)\s+(\S.*)$")
TARGET = re.compile(r"\b([0-9a-f]+) <([^>]*)>")
LOCAL_LABEL = re.compile(r"^\.L\d+$")
LABEL = re.compile(r"(?<![\w%$.])L\d+\b")


class UnknownBranch(Exception):
    pass


def base_name(symbol):
    """A symbol as the source names it: no C++ parameter list, no addend."""
    name = re.sub(r"[+-]0x[0-9a-f]+$", "", symbol)
    return name.split("(")[0]


# A definition at file scope: its return type, maybe after an attribute, the
# name, a parameter list (whose function pointers nest one level) and the body.
DEFINITION = re.compile(r"^(?:\[\[\w+\]\] *)?[A-Za-z_][\w:<> ]*[ *&]+(\w+)\s*"
                        r"\((?:[^()]|\([^()]*\))*\)\s*\{", re.M)
COMMENT_OR_STRING = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\])*"', re.S)
LAYER_INCLUDE = re.compile(r'^#include "([^"]+\.cpp)"', re.M)


def layer_operations(pairs):
    """The layer unit the pairs file includes, and the functions it defines, in order."""
    with open(pairs, encoding="utf-8") as f:
        included = LAYER_INCLUDE.search(f.read())
    if not included:
        return None, []
    layer = os.path.normpath(os.path.join(os.path.dirname(pairs), included.group(1)))
    with open(layer, encoding="utf-8") as f:
        # Strings kept as empty ones, so neither they nor comments read as code.
        text = COMMENT_OR_STRING.sub(lambda m: '""' if m.group(0).startswith('"') else "",
                                     f.read())
    return layer, [m.group(1) for m in DEFINITION.finditer(text)]


def read_object(objdump, path):
    """Disassemble the object: its format, its instruction set, and each
    function's (address, text, relocations)."""
    def run(*options):
        return subprocess.run([objdump, *options, path], check=True, capture_output=True,
                              text=True).stdout

    fmt = re.search(r"file format (\S+)", run("-f")).group(1)
    arch = arch_of(fmt)
    if arch and arch.variant:
        options, pattern, name = arch.variant
        if re.search(pattern, run(*options), re.M):
            fmt = f"{fmt} {name}"
    out = run("-drC", "--no-show-raw-insn", *(arch.options if arch else ()))
    functions = collections.OrderedDict()
    body = None
    base = 0
    for line in out.rstrip().splitlines():
        line = line.rstrip()
        m = FUNCTION.match(line)
        if m:
            name = m.group(2)
            # A local label the assembler kept is a place in the function.
            if LOCAL_LABEL.match(name) and body is not None:
                continue
            if arch and arch.entry_prefix and name.startswith(arch.entry_prefix):
                name = name[len(arch.entry_prefix):]
            # A cold part is laid out in another section but belongs to its
            # function: its addresses are moved clear of the hot part's, and a
            # label-like line keeps the hot part's padding apart from it.
            hot = re.sub(r"( \[clone \.cold\]|\.cold)$", "", name)
            body = functions.setdefault(hot, [])
            base = 0
            if hot != name:
                base = 1 << 40
                body.append((-1, "(cold part):", ()))
            continue
        m = RELOCATION.match(line)
        if m and body:
            # Applies to the instruction whose bytes hold its offset; one
            # instruction may carry several.
            offset = base + int(m.group(1), 16)
            for i in range(len(body) - 1, -1, -1):
                if body[i][0] <= offset:
                    body[i] = (body[i][0], body[i][1], body[i][2] + (m.group(3),))
                    break
            continue
        m = INSTRUCTION.match(line)
        if m and body is not None:
            body.append((base + int(m.group(1), 16), m.group(2), ()))
    return fmt, arch, functions


def normalise(body, arch, name):
    """Instructions without addresses: branch targets as labels, symbols by name,
    the function's references to itself as self."""
    addresses = {address for address, _, _ in body}
    start = min(addresses - {-1}, default=0)
    lines = []
    targets = set()

    def symbol(text):
        text = re.sub(r"\(.*\)", "", text)
        return "self" + text[len(name):] if base_name(text) == name else text

    for address, text, relocations in body:
        text = text.strip()
        if arch.comment:
            text = re.split(arch.comment, text, maxsplit=1)[0]
        parts = text.split(None, 1)
        mnemonic, operands = parts[0], (parts[1] if len(parts) > 1 else "")
        operands = re.sub(r"\s+", " ", operands)
        symbols = [symbol(s) for s in relocations]
        # A relocation against a local label is a branch within the function.
        to_symbol = any(not LOCAL_LABEL.match(s) for s in symbols)
        named = f"<{','.join(symbols)}>"

        def target(m):
            destination = int(m.group(1), 16)
            if to_symbol:
                return named
            if destination in addresses:
                targets.add(destination)
                return f"\0{destination}\0"
            if base_name(m.group(2)) == name:
                return f"<self+{destination - start:#x}>"
            return f"<{base_name(m.group(2))}>"

        operands, found = TARGET.subn(target, operands, count=1)
        if to_symbol and not found:
            operands = f"{operands} {named}".strip()
        lines.append((address, mnemonic, operands))
    labels = {address: f"L{i + 1}" for i, address in enumerate(sorted(targets))}
    listing = []
    for address, mnemonic, operands in lines:
        if address in labels:
            listing.append(labels[address] + ":")
        operands = re.sub("\0(\\d+)\0", lambda m: labels[int(m.group(1))], operands)
        listing.append(f"{mnemonic} {operands}".strip())
    # Drop padding runs that end at a label or at the function's end; a
    # delay slot is never padding, it runs with its branch.
    kept = []
    for i in range(len(listing) - 1, -1, -1):
        line = listing[i]
        at_edge = not kept or kept[-1].endswith(":")
        in_slot = i > 0 and has_delay(arch, listing[i - 1])
        if at_edge and not in_slot and re.match(arch.padding, line):
            continue
        kept.append(line)
    return kept[::-1]


def has_delay(arch, line):
    """Whether the instruction LINE has a delay slot."""
    return bool(arch.delay) and not line.endswith(":") and bool(re.match(arch.delay, line))


def paths(listing, arch):
    """Every path from entry to a return or tail call, as the instructions it runs.

    A conditional branch stands as the condition that holds on that path, so
    the two layouts of one test read alike; a jump to a label is layout only.
    A delay slot's instruction joins each path on which it runs.
    """
    where = {line[:-1]: i for i, line in enumerate(listing) if line.endswith(":")}
    found = []

    def next_instruction(i):
        while i < len(listing) and listing[i].endswith(":"):
            i += 1
        return i

    def walk(i, run, seen):
        while i < len(listing):
            line = listing[i]
            if line.endswith(":"):
                if line in seen:
                    found.append(run + ["(loop)"])
                    return
                seen = seen | {line}
                i += 1
                continue
            mnemonic, _, operands = line.partition(" ")
            label = LABEL.search(operands)
            slot, after = [], i + 1
            if has_delay(arch, line):
                j = next_instruction(i + 1)
                slot, after = listing[j:j + 1], j + 1
            annulled = bool(arch.annul) and bool(re.search(arch.annul, mnemonic))
            kind = re.sub(arch.hints, "", mnemonic) if arch.hints else mnemonic
            if label and kind in arch.branches:
                destination = where[label.group(0)]
                rest = LABEL.sub("", operands).strip(" ,").replace(",,", ",")
                # Where the slot runs when the branch may skip it.
                runs_taken = not arch.annul_by_direction or destination < i
                walk(destination, run + [f"if {kind} {rest}".strip()]
                     + (slot if not annulled or runs_taken else []), seen)
                run = run + [f"if {arch.branches[kind]} {rest}".strip()] \
                    + (slot if not annulled or not runs_taken else [])
                i = after
                continue
            if label and kind in arch.jumps:
                run = run + ([] if annulled else slot)
                i = where[label.group(0)]
                continue
            if label and kind not in arch.linear:
                raise UnknownBranch(
                    f"{line!r} branches to a label, but {kind} is none of the branches "
                    f"the checker knows for this instruction set; add it to its ARCHS entry")
            run = run + [line] + slot
            if re.match(arch.ends, line):
                break
            i = after
        found.append(run)

    walk(0, [], frozenset())
    return found


def path_difference(layer_path, raw_path):
    """(added, removed): what the layer's path runs beyond the raw path, and what it leaves out."""
    layer_count, raw_count = collections.Counter(layer_path), collections.Counter(raw_path)
    return (tuple(sorted((layer_count - raw_count).elements())),
            tuple(sorted((raw_count - layer_count).elements())))


def create_difference(layer, raw, arch):
    """Each layer path's difference from the raw path it is paired with, the
    pairing that differs least, every raw path paired with at least one;
    a path left without a partner counts whole."""
    layer_paths, raw_paths = paths(layer, arch), paths(raw, arch)
    layer_paths += [[]] * (len(raw_paths) - len(layer_paths))

    def tests(path):
        return collections.Counter(line.split()[1] for line in path if line.startswith("if "))

    # First that each bare path's branch outcomes are among its partner's, so
    # a path on which the layer's extra test falls either way keeps the bare
    # call's outcome; then the fewest differing instructions.
    def pairing_cost(order):
        return (sum(sum((tests(raw_paths[j]) - tests(layer_paths[i])).values())
                    for i, j in enumerate(order)),
                sum(sum(map(len, path_difference(layer_paths[i], raw_paths[j])))
                    for i, j in enumerate(order)))

    # A layer that tests where the bare call selects has more paths than it;
    # each still answers to one bare path, and no bare path goes unanswered.
    pairings = [order for order in itertools.product(range(len(raw_paths)), repeat=len(layer_paths))
                if set(order) == set(range(len(raw_paths)))]
    best = min(pairings, key=pairing_cost)
    return sorted(path_difference(layer_paths[i], raw_paths[j]) for i, j in enumerate(best))


def refers(listing, name, prefix=""):
    """Whether the listing calls or jumps to the function NAME (under its code symbol's PREFIX)."""
    symbol = rf"<([^<>]*,)?(?:{re.escape(prefix)})?{re.escape(name)}([+-]0x[0-9a-f]+)?(,[^<>]*)?>"
    return any(re.search(symbol, line) for line in listing)


def side_by_side(left_name, left, right_name, right):
    width = max([len(left_name)] + [len(line) for line in left]) + 2
    rows = [f"  {left_name:<{width}}  {right_name}"]
    matcher = difflib.SequenceMatcher(None, left, right, autojunk=False)
    for tag, i1, i2, j1, j2 in matcher.get_opcodes():
        mark = {"equal": " ", "replace": "|", "delete": "<", "insert": ">"}[tag]
        for k in range(max(i2 - i1, j2 - j1)):
            a = left[i1 + k] if i1 + k < i2 else ""
            b = right[j1 + k] if j1 + k < j2 else ""
            rows.append(f"{mark} {a:<{width}}  {b}")
    return "\n".join(rows)


def check(objdump, path, pairs, backend):
    layer_unit, operations = layer_operations(pairs)
    if not operations:
        print(f"FAIL {pairs}: " + (f"no function definition read from {layer_unit}" if layer_unit
                                   else "includes no layer unit to read the operations from"))
        return 1
    fmt, arch, functions = read_object(objdump, path)
    if arch is None:
        print(f"FAIL {path}: objdump reads it as {fmt}, of no instruction set the checker "
              f"knows; add one to ARCHS (its comments, padding, branches, delay slots), then "
              f"record what createThread adds there in CREATE_EXTRA")
        return 1
    by_name = {}
    for name, body in functions.items():
        by_name[base_name(name)] = normalise(body, arch, base_name(name))
    print(f"{path}: {fmt}, {backend} layer, operations of {os.path.basename(layer_unit)}: "
          f"{', '.join(operations)}")
    failures = []
    # A pair left over from an operation the layer no longer defines (a part
    # the compiler split off keeps its function's name before the dot).
    for name in by_name:
        prefix, _, op = name.partition("_")
        if prefix in ("layer", "raw") and op and op.split(".")[0] not in operations:
            failures.append(f"{name}: {os.path.basename(layer_unit)} defines no operation {op}")
    bodies = []
    for op in operations:
        layer_name, raw_name = f"layer_{op}", f"raw_{op}"
        # Absent from the listing, or only padding there: a function that is
        # not defined, or whose body the compiler found to do nothing.
        empty = [name for name in (op, layer_name, raw_name)
                 if not any(not line.endswith(":") for line in by_name.get(name, []))]
        if empty:
            failures.append(f"{op}: no code in the object for {', '.join(empty)} "
                            f"(not there, or compiled to nothing)")
            continue
        layer, raw = by_name[layer_name], by_name[raw_name]
        if refers(layer, op, arch.entry_prefix):
            print(f"{op}: {layer_name} calls the layer's {op} instead of inlining it at this "
                  f"optimisation level; comparing the body of {op} with {raw_name}")
            layer_name, layer = op, by_name[op]
            bodies.append(op)
        # Identical code folding leaves one function a call or jump to the other.
        if refers(raw, op, arch.entry_prefix) and layer_name != op:
            print(f"{op}: the compiler folded {raw_name} into the layer's {op}, the same code; "
                  f"comparing {layer_name} with the body of {op}")
            raw_name, raw = op, by_name[op]
        if refers(raw, layer_name, arch.entry_prefix) or refers(layer, raw_name, arch.entry_prefix):
            folded = f"the compiler folded {layer_name} and {raw_name} into one: the same code"
            if op == "createThread":
                failures.append(f"{op}: {folded}, where the layer should add to the bare call")
            else:
                print(f"{op}: {folded}")
            continue
        if op == "createThread":
            recorded = CREATE_EXTRA.get((backend, fmt))
            try:
                found = create_difference(layer, raw, arch)
            except UnknownBranch as error:
                failures.append(f"{op}: {error}\n" + side_by_side(layer_name, layer, raw_name, raw))
                continue
            if recorded is None:
                failures.append(
                    f"{op}: no expected difference is recorded for the {backend} layer in {fmt} "
                    f"(a new architecture or object format); read the listings and record what "
                    f"the layer adds on each path in CREATE_EXTRA. It found: {found}\n"
                    + side_by_side(layer_name, layer, raw_name, raw))
            elif found != as_found(recorded):
                # The record is of the inlined pair, with the caller's sign test.
                body = (f" (this is the layer's own {op}, without its caller's sign test: "
                        f"record the difference of that case apart)") if layer_name == op else ""
                failures.append(
                    f"{op}: the layer's difference from the bare call is {found}, "
                    f"expected exactly {as_found(recorded)} on {fmt}{body}\n"
                    + side_by_side(layer_name, layer, raw_name, raw))
            else:
                said = []
                for i, (added, removed) in enumerate(found, 1):
                    said.append(f"path {i} adds " + (", ".join(added) or "nothing")
                                + (f" and leaves out {', '.join(removed)}" if removed else ""))
                print(f"{op}: {layer_name} as recorded for {fmt}: {'; '.join(said)}")
        elif layer != raw:
            failures.append(f"{op}: {layer_name} and {raw_name} differ\n"
                            + side_by_side(layer_name, layer, raw_name, raw))
        else:
            count = sum(1 for line in layer if not line.endswith(":"))
            print(f"{op}: {layer_name}, {count} instructions, the same as the bare call")
    for failure in failures:
        print("FAIL " + failure)
    through = f"; {', '.join(bodies)} through the layer's own body, not inlined" if bodies else ""
    print(f"{len(operations)} operations compared{through}, {len(failures)} failed")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--object", required=True)
    parser.add_argument("--pairs", required=True, help="the pairs source the object is built from")
    parser.add_argument("--backend", required=True, choices=["posix", "win32"])
    parser.add_argument("--skip", help="print this reason and report the test skipped")
    args = parser.parse_args()
    if args.skip:
        print(f"skipped: {args.skip}")
        return SKIP
    return check(args.objdump, args.object, args.pairs, args.backend)


if __name__ == "__main__":
    sys.exit(main())
