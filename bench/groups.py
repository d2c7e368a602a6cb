#!/usr/bin/env python3
"""The benchmark groups: each operation with the parameters it runs at and the
cases that form it. A group is one operation at one parameter; its cases run
back to back in every round, so that their ratio can be taken round by round.

Everything else reads this table: bench/run.py schedules the groups,
bench/samples.py names the samples by it, bench/report.py lays out its tables
by it, and the C++ programs register their cases from the header it writes:

  groups.py header OUT   write the table as a C++ header (the build does)
"""
import collections
import sys

Group = collections.namedtuple("Group", "operation label parameter values cases shown short")
# parameter: what the values are, by their name in the native benchmarks' run
# names ("threads" is the benchmark library's own); None for yield, which
# starts no thread and has the value 0. The values are the samples' parameter
# column: threads contending, threads per batch. shown and short: how a value
# is written in the report's labels and in the plots' (empty: not at all).
GROUPS = (
    Group("lock", "lock+unlock", "threads", ("1", "2", "4"), ("layer", "raw", "std"),
          ", {} thread(s)", " {}t"),
    Group("create", "create+join", "n", ("1",), ("layer", "raw", "std"), "", ""),
    # The standard library's yield is sched_yield itself: no third case.
    Group("yield", "yield", None, ("0",), ("layer", "raw"), "", ""),
    # N threads created at once, then joined; the create group is N = 1, and
    # bench/scale.py fits the cost per thread over all four.
    Group("growth", "create N, join N", "n", ("10", "100", "1000"),
          ("layer", "raw", "std"), ", N={}", " N={}"),
)
BY_OPERATION = {g.operation: g for g in GROUPS}
# Where the layer is timed: the label of each, for the report.
WHERE = {
    "native": "Linux x86-64, POSIX layer",
    "wine-posix": "Wine, POSIX layer (winpthreads)",
    "wine-win32": "Wine, Win32 layer (kernel32)",
}
PINS = ("pinned", "free")
# The equivalence band around 1.00 of each operation's layer figures, as
# (half-width, why that width); "whole" is a whole program against its
# raw-calls version. bench/report.py judges every figure against its band.
BAND = {
    "lock": (0.02, "no program could notice 2% of a lock+unlock, and the instruction counts "
                   "show any real cost exactly"),
    "create": (0.02, "no program could notice 2% of a create+join, and the instruction counts "
                     "show the layer's one sign test exactly"),
    "yield": (0.02, "no program could notice 2% of a yield, and the instruction counts show any "
                    "real cost exactly"),
    "growth": (0.02, "a batch of N threads is N creates and N joins: it takes create's band"),
    "whole": (0.02, "no user could notice 2% of a program's run, and the programs differ only "
                    "in the layer's calls"),
}


def header():
    def braces(items, quote=""):
        return "{" + ", ".join(quote + item + quote for item in items) + "}"
    q = '"'
    rows = ",\n".join(
        f'    {{"{g.operation}", "{g.parameter or ""}", {braces(g.values)}, '
        f'{braces(g.cases, q)}}}' for g in GROUPS)
    return f"""// Written by bench/groups.py from its table, which says what each field is.
#pragma once
#include <vector>

namespace groups {{

struct Group {{
  const char *operation;
  const char *parameter;
  std::vector<long> values;
  std::vector<const char *> cases;
}};

inline const std::vector<Group> all = {{
{rows},
}};

}}  // namespace groups
"""


if __name__ == "__main__":
    if sys.argv[1:2] != ["header"] or len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[2], "w") as f:
        f.write(header())
