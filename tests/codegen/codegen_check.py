"""The layer's machine code against the bare platform calls it wraps.

The object holds, for each operation OP of the layer unit it includes, the
layer's own out-of-line OP, a function layer_OP that calls it and a function
raw_OP that makes the bare platform call with the same arguments. Each pair
is read back with objdump, addresses and symbol names normalised, and must be
the same instruction sequence. createThread is the one operation that does
more than its call; there each path through the two functions must differ by
exactly the instructions recorded for this object format in CREATE_EXTRA,
nothing more and nothing less.

usage: codegen_check.py --objdump OBJDUMP --object FILE --backend posix|win32
                        [--skip REASON]
"""

import argparse
import collections
import difflib
import itertools
import re
import subprocess
import sys

SKIP = 77

# What the layer's createThread executes beyond the bare call, per backend
# and object format: for each path through layer_createThread, the
# instructions it adds to the path of raw_createThread paired with it and
# those it leaves out, as (added, removed).
# POSIX: the caller's sign test of the value (the -1 it falls back to, the
# test, the conditional move) on both paths, and on the failure path the
# negation of the widened error number, which replaces the bare caller's
# plain -1. On i386 Linux the value is 64 bits in two registers: its sign
# test is a compare with -1 by cmp and sbb and two conditional moves, with
# the copies they need, and its negation is neg, adc, neg.
# Win32: the null test, the -1, the test and the conditional move.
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
}


def as_found(differences):
    """Differences in the order create_difference gives them."""
    return sorted((tuple(sorted(added)), tuple(sorted(removed))) for added, removed in differences)


FUNCTION = re.compile(r"^([0-9a-f]+) <(.+)>:$")
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\t(.*)$")
RELOCATION = re.compile(r"^\s+([0-9a-f]+): (\S+)\s+(\S+)$")
TARGET = re.compile(r"^([0-9a-f]+) <([^>]*)>$")
# Alignment padding, never executed: it stands only before a label or the end.
PADDING = re.compile(r"^(nop|xchg +ax,ax$|data16 |cs nop|lea +(e[sd]i),\[\2(\+eiz\*1)?\+0x0\]$)")
INVERSE = {"e": "ne", "s": "ns", "l": "ge", "le": "g", "b": "ae", "be": "a", "o": "no", "p": "np"}
INVERSE.update({v: k for k, v in list(INVERSE.items())})


def base_name(symbol):
    """A symbol as the source names it: no C++ parameter list, no addend."""
    name = re.sub(r"[+-]0x[0-9a-f]+$", "", symbol)
    return name.split("(")[0]


def read_object(objdump, path):
    """Disassemble the object: its format and each function's (address, text, relocation)."""
    def run(*options):
        return subprocess.run([objdump, *options, path], check=True, capture_output=True,
                              text=True).stdout

    fmt = re.search(r"file format (\S+)", run("-f")).group(1)
    # x86 listings in Intel syntax, which the recorded differences are written in.
    syntax = ["-M", "intel"] if re.search(r"i386|x86-64", fmt) else []
    out = run("-drC", "--no-show-raw-insn", *syntax)
    functions = collections.OrderedDict()
    body = None
    base = 0
    for line in out.splitlines():
        m = FUNCTION.match(line)
        if m:
            name = m.group(2)
            # A cold part is laid out in another section but belongs to its
            # function: its addresses are moved clear of the hot part's, and a
            # label-like line keeps the hot part's padding apart from it.
            hot = re.sub(r"( \[clone \.cold\]|\.cold)$", "", name)
            body = functions.setdefault(hot, [])
            base = 0
            if hot != name:
                base = 1 << 40
                body.append((-1, "(cold part):", None))
            continue
        m = RELOCATION.match(line)
        if m and body:
            # Applies to the instruction whose bytes hold its offset.
            offset = base + int(m.group(1), 16)
            for i in range(len(body) - 1, -1, -1):
                if body[i][0] <= offset:
                    body[i] = (body[i][0], body[i][1], m.group(3))
                    break
            continue
        m = INSTRUCTION.match(line)
        if m and body is not None:
            body.append((base + int(m.group(1), 16), m.group(2), None))
    return fmt, functions


def normalise(body):
    """Instructions without addresses: branch targets as labels, symbols by name."""
    addresses = {address for address, _, _ in body}
    lines = []
    targets = []
    for address, text, relocation in body:
        text = re.sub(r"\s+#.*$", "", text.strip())
        parts = text.split(None, 1)
        mnemonic, operands = parts[0], (parts[1] if len(parts) > 1 else "")
        operands = re.sub(r"\s+", " ", operands)
        target = TARGET.match(operands)
        if relocation:
            symbol = re.sub(r"\(.*\)", "", relocation)
            operands = f"<{symbol}>" if target else f"{operands} <{symbol}>"
        elif target:
            destination = int(target.group(1), 16)
            if destination in addresses:
                targets.append(destination)
                operands = destination
            else:
                operands = f"<{base_name(target.group(2))}>"
        lines.append([address, mnemonic, operands])
    labels = {address: f"L{i + 1}" for i, address in enumerate(sorted(set(targets)))}
    listing = []
    for address, mnemonic, operands in lines:
        if address in labels:
            listing.append(labels[address] + ":")
        if isinstance(operands, int):
            operands = labels[operands]
        listing.append(f"{mnemonic} {operands}".strip())
    # Drop padding runs that end at a label or at the function's end.
    kept = []
    for line in reversed(listing):
        at_edge = not kept or kept[-1].endswith(":")
        if at_edge and PADDING.match(line):
            continue
        kept.append(line)
    return kept[::-1]


def paths(listing):
    """Every path from entry to a return or tail call, as the instructions it runs.

    A conditional branch stands as the condition that holds on that path, so
    the two layouts of one test read alike; a jump to a label is layout only.
    """
    where = {line[:-1]: i for i, line in enumerate(listing) if line.endswith(":")}
    found = []

    def walk(i, run, seen):
        while i < len(listing):
            line = listing[i]
            mnemonic, _, operand = line.partition(" ")
            if line.endswith(":"):
                if line in seen:
                    found.append(run + ["(loop)"])
                    return
                seen = seen | {line}
                i += 1
                continue
            if mnemonic == "jmp" and operand in where:
                i = where[operand]
                continue
            branch = re.match(r"^j(n?[a-z]{1,2})$", mnemonic)
            if branch and operand in where and branch.group(1) in INVERSE:
                condition = branch.group(1)
                walk(where[operand], run + [f"if {condition}"], seen)
                run = run + [f"if {INVERSE[condition]}"]
                i += 1
                continue
            run = run + [line]
            if mnemonic in ("ret", "jmp", "ud2"):
                break
            i += 1
        found.append(run)

    walk(0, [], frozenset())
    return found


def path_difference(layer_path, raw_path):
    """(added, removed): what the layer's path runs beyond the raw path, and what it leaves out."""
    layer_count, raw_count = collections.Counter(layer_path), collections.Counter(raw_path)
    return (tuple(sorted((layer_count - raw_count).elements())),
            tuple(sorted((raw_count - layer_count).elements())))


def create_difference(layer, raw):
    """Each layer path's difference from the raw path it is paired with, the
    pairing that differs least; a path left without a partner counts whole."""
    layer_paths, raw_paths = paths(layer), paths(raw)
    size = max(len(layer_paths), len(raw_paths))
    layer_paths += [[]] * (size - len(layer_paths))
    raw_paths += [[]] * (size - len(raw_paths))

    def pairing_cost(order):
        return sum(sum(map(len, path_difference(layer_paths[i], raw_paths[j])))
                   for i, j in enumerate(order))

    best = min(itertools.permutations(range(size)), key=pairing_cost)
    return sorted(path_difference(layer_paths[i], raw_paths[j]) for i, j in enumerate(best))


def refers(listing, name):
    """Whether the listing calls or jumps to the function NAME."""
    return any(re.search(rf"<{re.escape(name)}([+-]0x[0-9a-f]+)?>$", line) for line in listing)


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


def check(objdump, path, backend):
    fmt, functions = read_object(objdump, path)
    by_name = {}
    for name, body in functions.items():
        by_name[base_name(name)] = normalise(body)
    # The layer's operations are the functions of the included unit: every
    # function here that is no pair and no name reserved to the compiler.
    operations = [name for name in by_name
                  if not name.startswith(("layer_", "raw_", "_", ".")) and "." not in name]
    print(f"{path}: {fmt}, {backend} layer, operations: {', '.join(operations)}")
    failures = []
    for op in operations:
        layer_name, raw_name = f"layer_{op}", f"raw_{op}"
        if layer_name not in by_name or raw_name not in by_name:
            failures.append(f"{op}: the unit has no {layer_name}/{raw_name} pair for it")
            continue
        layer, raw = by_name[layer_name], by_name[raw_name]
        if refers(layer, op):
            print(f"{op}: {layer_name} calls the layer's {op} instead of inlining it at this "
                  f"optimisation level; comparing the body of {op} with {raw_name}")
            layer_name, layer = op, by_name[op]
        # Identical code folding leaves one function a call or jump to the other.
        if refers(raw, op) and layer_name != op:
            print(f"{op}: the compiler folded {raw_name} into the layer's {op}, the same code; "
                  f"comparing {layer_name} with the body of {op}")
            raw_name, raw = op, by_name[op]
        if refers(raw, layer_name) or refers(layer, raw_name):
            folded = f"the compiler folded {layer_name} and {raw_name} into one: the same code"
            if op == "createThread":
                failures.append(f"{op}: {folded}, where the layer should add to the bare call")
            else:
                print(f"{op}: {folded}")
            continue
        if op == "createThread":
            recorded = CREATE_EXTRA.get((backend, fmt))
            found = create_difference(layer, raw)
            if recorded is None:
                failures.append(
                    f"{op}: no expected difference is recorded for the {backend} layer in {fmt} "
                    f"(a new architecture or object format); read the listings and record what "
                    f"the layer adds on each path in CREATE_EXTRA. It found: {found}\n"
                    + side_by_side(layer_name, layer, raw_name, raw))
            elif found != as_found(recorded):
                failures.append(
                    f"{op}: the layer's difference from the bare call is {found}, "
                    f"expected exactly {as_found(recorded)} on {fmt}\n"
                    + side_by_side(layer_name, layer, raw_name, raw))
            else:
                said = []
                for i, (added, removed) in enumerate(found, 1):
                    said.append(f"path {i} adds " + (", ".join(added) or "nothing")
                                + (f" and leaves out {', '.join(removed)}" if removed else ""))
                print(f"{op}: as recorded for {fmt}: {'; '.join(said)}")
        elif layer != raw:
            failures.append(f"{op}: {layer_name} and {raw_name} differ\n"
                            + side_by_side(layer_name, layer, raw_name, raw))
        else:
            count = sum(1 for line in layer if not line.endswith(":"))
            print(f"{op}: {count} instructions, the same as the bare call")
    for failure in failures:
        print("FAIL " + failure)
    print(f"{len(operations)} operations compared, {len(failures)} differ")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--object", required=True)
    parser.add_argument("--backend", required=True, choices=["posix", "win32"])
    parser.add_argument("--skip", help="print this reason and report the test skipped")
    args = parser.parse_args()
    if args.skip:
        print(f"skipped: {args.skip}")
        return SKIP
    return check(args.objdump, args.object, args.backend)


if __name__ == "__main__":
    sys.exit(main())
