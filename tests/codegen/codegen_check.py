"""The layer's machine code against the platform calls it wraps.

The object holds, for each operation OP of the layer unit it includes:
- the layer's own out-of-line OP;
- a function layer_OP that calls it;
- a function raw_OP that does what the operation promises with the platform
  calls alone. That is the bare call with the same arguments. Where the
  layer's result is more than the call's (createThread's), it also has the
  conversion its contract names.
The operations are the object's own functions of C++ linkage, as its symbol
table (nm) lists them. They are the layer's, out of line, each one a program
calls, while the pairs are C functions. So an operation without its pair, or
whose pair compiled to nothing, fails rather than drops out of the
comparison. Each pair is read back with objdump, addresses and symbol names
normalised. It must be the same instruction sequence. A
function bare_OP, where there is one, is the call alone: what the layer adds
to it is printed, for information.

usage: codegen_check.py --objdump OBJDUMP --nm NM --object FILE
                        --backend posix|win32 [--skip REASON]
"""

import argparse
import collections
import dataclasses
import difflib
import os
import re
import subprocess
import sys

from harness import c_locale

SKIP = 77
# What starts an object of LLVM's own code, no machine code: Clang's -flto
# where it makes no fat LTO objects.
LLVM_BITCODE = b"BC\xc0\xde"


@dataclasses.dataclass(frozen=True)
class Listing:
    """How objdump's listing of one instruction set reads, where it is not plain."""
    formats: str = ""              # objdump's file formats of this instruction set
    padding: str = r"nop$"         # alignment filler, never executed
    comment: str = None            # where objdump's comment on an instruction begins
    options: tuple = ()            # objdump options for this set
    entry_prefix: str = ""         # what the object puts before a function's code symbol
    # A branch the assembler puts before a run of padding, to just past it.
    padding_jump: str = None
    width: int = 0                 # every instruction's size, where it is one


LISTINGS = (
    # Intel syntax, easier to read in a difference.
    Listing(formats=r"i386|x86-64", options=("-M", "intel"), comment=r"\s+#",
            padding=r"(nop|xchg +ax,ax$|data16 |cs nop|lea +(e[sd]i),\[\2(\+eiz\*1)?\+0x0\]$)"),
    Listing(formats=r"arm", comment=r"\s+@"),
    Listing(formats=r"aarch64", comment=r"\s+//"),
    Listing(formats=r"riscv", comment=r"\s+#"),
    # The 64-bit big-endian ABI's code symbols are the function names after a
    # dot (the plain names are its descriptors).
    Listing(formats=r"powerpc", padding=r"(nop|ori r2,r2,0)$", entry_prefix="."),
    Listing(formats=r"s390", padding=r"nopr( %r7)?$"),
    Listing(formats=r"sparc", comment=r"\s+!", padding_jump=r"b,a ", width=4),
    Listing(formats=r"alpha", padding=r"(nop|unop|fnop)$"),
    Listing(formats=r"wasm", comment=r"\s+#"),
)


def listing_of(fmt):
    """How the listing of objdump's file format FMT reads; plain if none is known."""
    return next((it for it in LISTINGS if re.search(it.formats, fmt)), Listing())


FUNCTION = re.compile(r"^([0-9a-f]+) <(.+)>:$")
# llvm-objdump pads an address with spaces before the tab, and a relocation's.
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+): *\t(.*)$")
RELOCATION = re.compile(r"^\s+([0-9a-f]+): +(\S+)\s+(\S.*)$")
# A branch target: GNU objdump writes its address bare, llvm-objdump after 0x.
TARGET = re.compile(r"\b(?:0x)?([0-9a-f]+) <([^>]*)>")
# The assembler's local labels: .L3, or $L3 on MIPS release 6.
LOCAL_LABEL = re.compile(r"^[.$]L\d+$")
ADDEND = re.compile(r"([+-]0x[0-9a-f]+)$")
# A function's own section named for it, but a cold, start-up or exit part's.
FUNCTION_SECTION = re.compile(
    r"(?<![\w.$])\.text[.$](?!(?:unlikely|startup|hot|exit)\b)(?=[A-Za-z_])")


def base_name(symbol):
    """A symbol as the source names it: no C++ parameter list, no addend."""
    return ADDEND.sub("", symbol).split("(")[0]


# nm's symbol types of a function the object defines: its code, or on the
# 64-bit big-endian PowerPC ABI its descriptor, in a data section.
DEFINED_FUNCTION = ("T", "D")


def layer_operations(nm, path):
    """The functions of C++ linkage the object defines, by their names, in address
    order: the demangled name of one has its parameter list, a C one's none."""
    out = subprocess.run([nm, "-g", "-n", "-C", "--defined-only", path], check=True,
                         capture_output=True, text=True, env=c_locale.environment()).stdout
    operations = []
    for line in out.splitlines():
        fields = line.split(None, 2)
        if len(fields) == 3 and fields[1] in DEFINED_FUNCTION and "(" in fields[2]:
            operations.append(base_name(fields[2]))
    return operations


def disassemble(objdump, path):
    """The object's listing, demangled, with its format and how it reads."""
    def run(*options):
        return subprocess.run([objdump, *options, path], check=True, capture_output=True,
                              text=True, env=c_locale.environment()).stdout

    # The listing's own header names the format (llvm-objdump has no -f for
    # a WebAssembly object); a format with options of its own is read again.
    out = run("-drC", "--no-show-raw-insn")
    fmt = re.search(r"file format (\S+)", out).group(1)
    listing = listing_of(fmt)
    if listing.options:
        out = run("-drC", "--no-show-raw-insn", *listing.options)
    # Each function has a section of its own (Flags.cmake), and a relocation
    # may name the section for the function (.text.NAME, .text$NAME on PE):
    # read it as the function's name.
    out = FUNCTION_SECTION.sub("", out)
    # llvm-objdump leaves the names in a WebAssembly object's relocations
    # mangled: read every name as -C reads the rest.
    out = subprocess.run(["c++filt"], input=out, check=True, capture_output=True,
                         text=True, env=c_locale.environment()).stdout
    return fmt, listing, out


def read_object(objdump, path):
    """Disassemble the object: its format, how its listing reads, each
    function's (address, text, relocations), and the local labels' addresses."""
    fmt, listing, out = disassemble(objdump, path)
    functions = collections.OrderedDict()
    labels = {}
    body = None
    base = 0
    for line in out.rstrip().splitlines():
        line = line.rstrip()
        m = FUNCTION.match(line)
        if m:
            name = m.group(2)
            # A local label the assembler kept is a place in the function.
            if LOCAL_LABEL.match(name) and body is not None:
                labels[name] = base + int(m.group(1), 16)
                continue
            if listing.entry_prefix and name.startswith(listing.entry_prefix):
                name = name[len(listing.entry_prefix):]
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
            add_relocation(body, base + int(m.group(1), 16), m.group(3))
            continue
        m = INSTRUCTION.match(line)
        if m and body is not None:
            body.append((base + int(m.group(1), 16), m.group(2), ()))
    return fmt, listing, functions, labels


def add_relocation(body, offset, symbol):
    """A relocation at offset, on the instruction whose bytes hold it; one
    instruction may carry several."""
    for i in range(len(body) - 1, -1, -1):
        if body[i][0] <= offset:
            # No zero addend, which llvm-objdump writes and GNU objdump leaves out.
            symbol = re.sub(r"\+0$", "", symbol)
            body[i] = (body[i][0], body[i][1], body[i][2] + (symbol,))
            return


@dataclasses.dataclass
class _Body:
    """One function's instructions as they are normalised: its name, the
    addresses of its local labels and of its instructions, and the
    addresses its branches go to (each becomes a label)."""
    listing: "Listing"
    name: str
    labels: dict
    addresses: set
    targets: set = dataclasses.field(default_factory=set)

    @property
    def start(self):
        return min(self.addresses - {-1}, default=0)

    def symbol(self, text):
        text = re.sub(r"\(.*\)", "", text)
        return "self" + text[len(self.name):] if base_name(text) == self.name else text

    def local(self, relocation):
        """The address a relocation against a local label points at, None for another."""
        if not LOCAL_LABEL.match(base_name(relocation)) or base_name(relocation) not in self.labels:
            return None
        addend = ADDEND.search(relocation)
        return self.labels[base_name(relocation)] + (int(addend.group(1), 16) if addend else 0)

    def instruction(self, text, relocations):
        """(mnemonic, operands, past its end) of one instruction, its branch
        target a placeholder for its label, its symbols by name."""
        text = text.strip()
        if self.listing.comment:
            text = re.split(self.listing.comment, text, maxsplit=1)[0]
        parts = text.split(None, 1)
        mnemonic, operands = parts[0], (parts[1] if len(parts) > 1 else "")
        operands = re.sub(r"\s+", " ", operands)
        symbols = [self.symbol(s) for s in relocations]
        # A relocation against a local label is a branch within the function;
        # *ABS* is an empty part of a composite relocation (MIPS n64).
        to_symbol = any(not LOCAL_LABEL.match(base_name(s)) and base_name(s) != "*ABS*"
                        for s in symbols)
        named = f"<{','.join(symbols)}>"
        to_label = [self.local(s) for s in relocations if self.local(s) is not None]

        def target(m):
            destination = to_label[0] if to_label else int(m.group(1), 16)
            if to_symbol:
                return named
            if destination in self.addresses:
                self.targets.add(destination)
                return f"\0{destination}\0"
            if base_name(m.group(2)) == self.name:
                return f"<self+{destination - self.start:#x}>"
            return f"<{base_name(m.group(2))}>"

        found_at = TARGET.search(operands)
        # Past the function's last instruction, to where the next begins.
        past_end = bool(self.listing.padding_jump and found_at and not to_symbol and not to_label
                        and re.match(self.listing.padding_jump, text)
                        and int(found_at.group(1), 16) == max(self.addresses) + self.listing.width)
        operands, found = TARGET.subn(target, operands, count=1)
        if to_symbol and not found:
            # A literal the linker fills in reads as its symbol: what the
            # object holds there is an addend, which for a literal read
            # relative to the pc counts the padding in between.
            if mnemonic.startswith("."):
                operands = ""
            operands = f"{operands} {named}".strip()
        return mnemonic, operands, past_end


def _labelled(lines, targets):
    """The instructions as text, each branch target named L1, L2... in
    address order, its label before the instruction it names."""
    names = {address: f"L{i + 1}" for i, address in enumerate(sorted(targets))}
    out = []
    for address, (mnemonic, operands, past_end) in lines:
        if address in names:
            out.append((names[address] + ":", False))
        operands = re.sub("\0(\\d+)\0", lambda m: names[int(m.group(1))], operands)
        out.append((f"{mnemonic} {operands}".strip(), past_end))
    return out


def _without_padding(out, listing):
    """The lines without padding runs that end at a label, at data (a
    literal pool, aligned) or at the function's end, nor the branch over a
    run that ends there."""
    kept = []
    for line, past_end in reversed(out):
        at_edge = not kept or kept[-1].endswith(":") or kept[-1].startswith(".")
        if at_edge and (past_end or re.match(listing.padding, line)):
            continue
        kept.append(line)
    return kept[::-1]


def normalise(body, listing, name, labels):
    """Instructions without addresses: branch targets as labels, symbols by name,
    the function's references to itself as self."""
    function = _Body(listing, name, labels, {address for address, _, _ in body})
    lines = [(address, function.instruction(text, relocations)) for address, text, relocations in body]
    return _without_padding(_labelled(lines, function.targets), listing)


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


def has_code(body):
    return any(not line.endswith(":") for line in body)


def compare(op, by_name, listing, failures):
    """Compares one operation's layer and raw functions, printing what it
    found and adding any failure; whether the layer's own body was compared,
    not inlined."""
    layer_name, raw_name = f"layer_{op}", f"raw_{op}"
    # Absent from the listing, or only padding there: a function that is
    # not defined, or whose body the compiler found to do nothing.
    empty = [name for name in (op, layer_name, raw_name) if not has_code(by_name.get(name, []))]
    if empty:
        failures.append(f"{op}: no code in the object for {', '.join(empty)} "
                        f"(not there, or compiled to nothing)")
        return False
    layer, raw = by_name[layer_name], by_name[raw_name]
    own_body = refers(layer, op, listing.entry_prefix)
    if own_body:
        print(f"{op}: {layer_name} calls the layer's {op} instead of inlining it at this "
              f"optimisation level; comparing the body of {op} with {raw_name}")
        layer_name, layer = op, by_name[op]
    # Identical code folding leaves one function a call or jump to the other.
    if refers(raw, op, listing.entry_prefix) and layer_name != op:
        print(f"{op}: the compiler folded {raw_name} into the layer's {op}, the same code; "
              f"comparing {layer_name} with the body of {op}")
        raw_name, raw = op, by_name[op]
    if refers(raw, layer_name, listing.entry_prefix) or \
            refers(layer, raw_name, listing.entry_prefix):
        print(f"{op}: the compiler folded {layer_name} and {raw_name} into one: the same code")
    elif layer != raw:
        failures.append(f"{op}: {layer_name} and {raw_name} differ\n"
                        + side_by_side(layer_name, layer, raw_name, raw))
        return own_body
    else:
        count = sum(1 for line in layer if not line.endswith(":"))
        print(f"{op}: {layer_name}, {count} instructions, the same as {raw_name}")
    bare = by_name.get(f"bare_{op}")
    if bare is not None:
        print(f"{op}: what the layer adds to the bare call, for information:\n"
              + side_by_side(layer_name, layer, f"bare_{op}", bare))
    return own_body


def check(objdump, nm, path, backend):
    operations = layer_operations(nm, path)
    if not operations:
        print(f"FAIL {path}: no function of C++ linkage in its symbols: no layer operation")
        return 1
    fmt, listing, functions, labels = read_object(objdump, path)
    by_name = {}
    for name, body in functions.items():
        by_name[base_name(name)] = normalise(body, listing, base_name(name), labels)
    print(f"{path}: {fmt}, {backend} layer, operations: {', '.join(operations)}")
    failures = []
    # A pair of an operation the layer does not define (a part the compiler
    # split off keeps its function's name before the dot).
    for name in by_name:
        prefix, _, op = name.partition("_")
        if prefix in ("layer", "raw", "bare") and op and op.split(".")[0] not in operations:
            failures.append(f"{name}: the layer defines no operation {op}")
    bodies = [op for op in operations if compare(op, by_name, listing, failures)]
    for failure in failures:
        print("FAIL " + failure)
    through = f"; {', '.join(bodies)} through the layer's own body, not inlined" if bodies else ""
    print(f"{len(operations)} operations compared{through}, {len(failures)} failed")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--nm", required=True)
    parser.add_argument("--object", required=True)
    parser.add_argument("--backend", required=True, choices=["posix", "win32"])
    parser.add_argument("--skip", help="print this reason and report the test skipped")
    args = parser.parse_args()
    if args.skip:
        print(f"skipped: {args.skip}")
        return SKIP
    with open(args.object, "rb") as f:
        if f.read(len(LLVM_BITCODE)) == LLVM_BITCODE:
            print(f"skipped: {args.object} is LLVM bitcode (-flto), with no machine code to "
                  "compare, and this compiler makes no fat LTO objects")
            return SKIP
    return check(args.objdump, args.nm, args.object, args.backend)


if __name__ == "__main__":
    sys.exit(main())
