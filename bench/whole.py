"""The whole programs: their companions, as the build pairs them in
build/<preset>/bench/whole.tsv (bench/CMakeLists.txt); how a program file is
linked, read from its own headers, by which bench/run.py refuses a pair linked
apart and the bench.whole test checks every pair; the timed run of one
program; and their section of results.md.

A group is one program with its companions: the do-nothing program and the
raw-calls program built like it, and natively the floor, a static program
with no C library that only exits. In every round each member of a group runs
once, in a shuffled order, so the ratios can be taken round by round.
"""
import collections
import os
import select
import statistics
import time

import elftools.elf.elffile
import pefile

from harness import bounded

Companions = collections.namedtuple("Companions", "program nothing raw floor")
# The members of a group, by their case name in the samples.
CASES = ("program", "nothing", "raw", "floor")
# The longest a single run may take; a program that waits longer is killed and
# its run counted as failed.
RUN_LIMIT = 60


def companions(path):
    """{deliverable: Companions(program file, do-nothing file, raw-calls file
    or None, floor file or None)}."""
    out = {}
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            deliverable, program, nothing, raw, floor = line.split("\t")
            out[deliverable] = Companions(program, nothing, None if raw == "-" else raw,
                                          None if floor == "-" else floor)
    return out


# The C run-time DLLs a Windows program may take its C library from.
RUNTIME_DLLS = ("msvcrt.dll", "ucrtbase.dll")


def linking(path):
    """(how the file is linked, the libraries it loads): for ELF its
    processor, file type (a PIE is DYN) and loader, none for a static
    program, with its DT_NEEDED libraries; for PE its processor, format,
    oldest Windows and C run-time DLL, with its imported DLLs."""
    with open(path, "rb") as f:
        magic = f.read(4)
    if magic == b"\x7fELF":
        with open(path, "rb") as f:
            elf = elftools.elf.elffile.ELFFile(f)
            loader = next((s.get_interp_name() for s in elf.iter_segments()
                           if s["p_type"] == "PT_INTERP"), None)
            dynamic = elf.get_section_by_name(".dynamic")
            needed = sorted(t.needed for t in dynamic.iter_tags() if t.entry.d_tag == "DT_NEEDED") \
                if dynamic else []
            return ("ELF", elf["e_machine"], elf["e_type"], loader), needed
    parsed = pefile.PE(path, fast_load=True)
    parsed.parse_data_directories([pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
    dlls = sorted(d.dll.decode().lower() for d in getattr(parsed, "DIRECTORY_ENTRY_IMPORT", []))
    headers = parsed.OPTIONAL_HEADER
    runtime = [d for d in dlls if d in RUNTIME_DLLS or d.startswith("api-ms-win-crt-")]
    return ("PE", parsed.FILE_HEADER.Machine, headers.Magic,
            (headers.MajorOperatingSystemVersion, headers.MinorOperatingSystemVersion),
            tuple(runtime)), dlls


def unlike(program, nothing, raw):
    """What differs in how the companions are linked from the program: a
    list of sentences, empty when the do-nothing program is linked like the
    program and the raw-calls program (where there is one) links the same
    libraries too."""
    how, needed = linking(program)
    out = []
    nothing_how, _ = linking(nothing)
    if nothing_how != how:
        out.append(f"{nothing} is linked as {nothing_how}, {program} as {how}")
    if raw:
        raw_how, raw_needed = linking(raw)
        if (raw_how, raw_needed) != (how, needed):
            out.append(f"{raw} is linked as {raw_how} with {raw_needed}, "
                       f"{program} as {how} with {needed}")
    return out


def timed_run(command, stdin, cwd=None, limit=RUN_LIMIT):
    """(nanoseconds from the start of COMMAND to its end, its exit status),
    run in the folder CWD, its standard input from the file STDIN and its
    output dropped. A run past LIMIT seconds is killed, with every process
    of its session, and gives status None. posix_spawn, as a fork of this
    process would add a millisecond a run."""
    actions = [(os.POSIX_SPAWN_OPEN, 0, stdin, os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
               (os.POSIX_SPAWN_DUP2, 1, 2)]
    here = os.getcwd()
    # posix_spawn has no folder of its own: the child takes this process's.
    os.chdir(cwd or here)
    try:
        start = time.perf_counter_ns()
        pid = os.posix_spawn(command[0], command, os.environ, file_actions=actions,
                             setsid=True)
    finally:
        os.chdir(here)
    # A pidfd turns the end of the process into a wait with a limit.
    handle = os.pidfd_open(pid)
    try:
        poll = select.poll()
        poll.register(handle, select.POLLIN)
        killed = not poll.poll(limit * 1000)
        if killed:
            bounded.kill_group(pid)
        _, status = os.waitpid(pid, 0)
    finally:
        os.close(handle)
    took = time.perf_counter_ns() - start
    return took, None if killed else os.waitstatus_to_exitcode(status)


def per_round(samples, program, case):
    """{round: ns} of one member of a group: each round runs it once."""
    s = samples.get(("whole", case, program), {})
    return {r: statistics.median(v) for r, v in s.items()}


def paired(a, b, how):
    """HOW(a, b) in every round both have."""
    return [how(a[r], b[r]) for r in a if r in b]


def shown(values, alpha, scale=1.0, digits=3):
    """'median [low, high]' at level 1 - ALPHA, or the median alone with too
    few rounds for that level."""
    from report import median_interval
    med, low, high = median_interval([v * scale for v in values], alpha)
    if low is None:
        return f"{med:.{digits}f}"
    return f"{med:.{digits}f} [{low:.{digits}f}, {high:.{digits}f}]"


def section(samples, failed, alpha):
    """The lines of results.md's whole-program section, each interval at
    1 - ALPHA."""
    md = ["## Whole programs", "",
          "Each program's full run, standard input from a file holding a newline, in "
          "interleaved rounds: in each round every member of its group runs once, in a "
          "shuffled order, pinned to the group's core. Members: the program, the do-nothing "
          "program and the program with the platform calls made directly, both built exactly "
          "like it, and natively the floor, a static program with no C library that only "
          "exits. Ratios and differences are taken round by round; each is the median over "
          "rounds with its interval, at the level of every figure's. A probe makes no layer call: no raw-calls version.", "",
          "| program | program, µs | / raw calls | − raw calls, µs | − do-nothing, µs "
          "| do-nothing − floor, µs | floor, µs | rounds | runs with a non-zero status |",
          "|---|---|---|---|---|---|---|---|---|"]
    programs = sorted({p for g, _, p in samples if g == "whole"})
    for program in programs:
        t = {case: per_round(samples, program, case) for case in CASES}
        cells = [f"{statistics.median(t['program'].values()) / 1e3:.1f}" if t["program"] else "–"]
        for a, b, how, scale in (("program", "raw", lambda x, y: x / y, 1.0),
                                 ("program", "raw", lambda x, y: x - y, 1e-3),
                                 ("program", "nothing", lambda x, y: x - y, 1e-3),
                                 ("nothing", "floor", lambda x, y: x - y, 1e-3)):
            values = paired(t[a], t[b], how)
            cells.append(shown(values, alpha, scale, 3 if scale == 1.0 else 1) if values else "–")
        cells.append(f"{statistics.median(t['floor'].values()) / 1e3:.1f}" if t["floor"] else "–")
        bad = ", ".join(f"{n} {case}" for case in CASES
                        if (n := failed.get(("whole", case, program), 0))) or "0"
        md.append(f"| {program} | " + " | ".join(cells) + f" | {len(t['program'])} | {bad} |")
    md.append("")
    return md
