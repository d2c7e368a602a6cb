#!/usr/bin/env python3
"""Runs every benchmark in rounds and writes bench/results/ (bench/README.md
says what each file holds); scripts/bench.sh calls it once everything is built
and the Wine sessions are up, from the project's folder.

Usage: run.py PROGRAMS
       run.py --instruction-builds   the builds whose instruction counts it reads
  PROGRAMS  the whole programs to time, one a line, tab-separated: the build,
            then what `programs` in scripts/common.sh prints for it; each is
            timed against the do-nothing and raw-calls programs its build
            pairs with it (build/<build>/bench/whole.tsv, bench/whole.py)

It runs the instruction counts, the first rounds of every group (natively,
under Wine) and of every whole program, then more rounds of each group whose
figures are not resolved, deciding with bench/report.py's own computation,
at most report.LOOKS - 1 times per group (the rule that keeps the verdicts'
level, report.py), until none is left or the budget is spent; then it writes
the report.
BENCH_QUICK=1 makes a short run, to try it, written to build/bench-quick/ and
never over the committed results; its figures mean little.
BENCH_BUDGET: seconds for the more rounds (default 600, 30 with BENCH_QUICK=1).
"""
import filecmp
import os
import random
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import types

import report
import samples as samples_file
import whole as whole_file
from groups import BY_OPERATION, GROUPS
from harness import c_locale, status_line

QUICK = os.environ.get("BENCH_QUICK", "0") == "1"
# repetitions: native rounds; rounds: Wine rounds; blocks: whole-program
# blocks of runs (natively) or wine_runs (under Wine) runs; more: rounds at a
# time for an unresolved group; calls: the instruction counts' calls; cpuid:
# the cpuid instructions a batch of their timing runs.
QUICK_SETTINGS = dict(repetitions=3, min_time=0.01, rounds=3, target_ms=2, blocks=2, runs=5,
                      wine_runs=3, more=3, calls=1000, cpuid=100, budget=30)
FULL_SETTINGS = dict(repetitions=30, min_time=0.1, rounds=21, target_ms=20, blocks=10,
                     runs=100, wine_runs=10, more=10, calls=10000, cpuid=1000,
                     budget=600)
S = types.SimpleNamespace(**(QUICK_SETTINGS if QUICK else FULL_SETTINGS))
BUDGET = int(os.environ.get("BENCH_BUDGET", S.budget))

# A quick run's figures mean little: they stay out of the committed results.
RESULTS = "build/bench-quick" if QUICK else "bench/results"
SAMPLES = os.path.join(RESULTS, "samples.tsv")
MACHINE = os.path.join(RESULTS, "machine.txt")
# The layer is timed in the host build and under Wine in the 32-bit MinGW
# build; the i386 build serves the instruction counts alone.
# scripts/bench.sh builds these (run.py --instruction-builds) besides the
# main dist builds.
NATIVE_BUILD, WINE_BUILD = "linux-x64", "win32"
INSTRUCTION_BUILDS = ("linux-x64", "linux-i386")
NATIVE = f"build/{NATIVE_BUILD}/bench/bench-native"
WINE_RUN = f"build/{WINE_BUILD}/wine-run"
HARNESS = {"wine-posix": f"build/{WINE_BUILD}/bench/bench-posix-win.exe",
           "wine-win32": f"build/{WINE_BUILD}/bench/bench-win32.exe"}


class Progress:
    """Runs done of the total, elapsed time and what runs now, on the
    scripts' status line (harness/status_line.py)."""

    def __init__(self):
        self.start = time.monotonic()
        self.done = self.total = 0
        self.line = status_line.StatusLine()

    def elapsed(self):
        s = int(time.monotonic() - self.start)
        return f"{s // 60}:{s % 60:02d}"

    def step(self, what):
        """One more run done; WHAT is running now."""
        self.done += 1
        self.line.show(f"progress: {self.done} of {self.total} runs, {self.elapsed()} elapsed, "
                       f"now {what}")

    def phase(self, text):
        self.line.clear()
        print(f"== {text} ({self.elapsed()})", flush=True)


def shell(command):
    """Its output, in the C locale: lscpu's and free's headings are matched."""
    return subprocess.run(command, shell=True, text=True, capture_output=True,
                          env=c_locale.environment()).stdout.strip()


def machine():
    cores = sorted(os.sched_getaffinity(0))
    facts = [
        ("date", shell("date -u '+%Y-%m-%d %H:%M UTC'")),
        ("cpu", shell("lscpu | sed -n 's/^Model name: *//p' | head -1")),
        ("cores", f"{len(cores)} for this run ({','.join(map(str, cores))}) of "
                  f"{os.cpu_count()} CPUs"),
        ("memory", shell("free -h | awk '/^Mem:/ {print $2}'")),
        ("kernel", shell("uname -srm")),
        ("os", shell(". /etc/os-release && echo \"$PRETTY_NAME\"")),
        ("wine", shell("wine --version")),
        ("gcc", shell("g++ --version | head -1")),
        ("mingw gcc", shell("i686-w64-mingw32-g++-posix --version | head -1")),
        ("packages", shell("dpkg-query -W -f='${Package} ${Version}, ' libbenchmark-dev "
                           "hyperfine mingw-w64-i686-dev valgrind | sed 's/, $//'")),
        ("load", f"{load()} (1, 5, 15 min) at the start"),
    ]
    lines = [f"{name + ':':11} {value}" for name, value in facts]
    # report.py reads the "rounds" lines: rounds beyond the first three are
    # more rounds, in batches of the fourth.
    lines += [f"rounds native: {S.repetitions}", f"rounds wine: {S.rounds}",
              f"rounds whole: {S.blocks}", f"rounds more: {S.more}"]
    lines += [f"{name + ':':11} {value}" for name, value in [
        ("native", "Google Benchmark; in each round every group (the layer and its baselines "
                   "for one operation and size) runs twice, threads pinned and free, in a "
                   "random order, the groups in a random order and the cases of a group back "
                   f"to back in a random order, each case for at least {S.min_time} s of wall "
                   "time"),
        ("wine", f"the Windows harness, every case sized to {S.target_ms} ms per sample; in "
                 "each round every group runs pinned and free, the groups in a new order and "
                 "the cases of a group back to back, starting from a different one each round"),
        ("whole", f"hyperfine, blocks of {S.runs} runs natively or {S.wine_runs} under Wine "
                  "for the program, the do-nothing program and the raw-calls program built "
                  "like it, after warm-up runs, each block starting from a different one"),
        ("more", f"{S.more} rounds (blocks) at a time of each group with a figure not "
                 f"resolved, pinned only, at most {report.LOOKS - 1} times per group, "
                 f"for up to {BUDGET} s"),
    ]]
    return "\n".join(lines) + "\n"


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def append(rows):
    with open(SAMPLES, "a") as f:
        f.writelines(row + "\n" for row in rows)


class Run:
    def __init__(self, programs, work):
        self.work = work
        self.progress = Progress()
        # Whole programs, by build and deliverable: each timed against the
        # programs its build made like it, through the build's runner, all
        # three from the build's folder; the program is the file that ships.
        self.whole = {}  # name: (runs, {case: command})
        with open(programs) as f:
            lines = f.read().splitlines()
        for line in lines:
            build, deliverable, file, kind, *runner = line.split("\t")
            pair = whole_file.companions(f"build/{build}/bench/whole.tsv")[deliverable]
            unlike = whole_file.unlike(pair.program, pair.nothing, pair.raw)
            if not filecmp.cmp(file, pair.program, shallow=False):
                unlike.append(f"{pair.program} is not the file {file} that ships")
            if unlike:
                sys.exit(f"{build}/{deliverable}: " + "; ".join(unlike))
            files = {"program": pair.program, "nothing": pair.nothing, "raw": pair.raw}
            self.whole[f"{build}/{deliverable}"] = (
                S.runs if kind == "host" else S.wine_runs,
                # hyperfine splits a command into words as a shell does.
                {case: shlex.join(runner + [f]) for case, f in files.items() if f})

    def native_round(self, round_, pinned, group, param):
        """One group's cases, back to back in a random order, in one process."""
        pin = "pinned" if pinned else "free"
        self.progress.step(f"native round {round_}: {group.operation} {param}, {pin}")
        # The names bench/native_bench.cpp gives its cases.
        name = f"^{group.operation}<[a-z]+>/pin:{int(pinned)}/"
        if group.parameter == "threads":
            name += f"real_time/threads:{param}$"
        elif group.parameter:
            name += f"{group.parameter}:{param}/"
        out = os.path.join(self.work, "native.json")
        subprocess.run([NATIVE, f"--benchmark_filter={name}",
                        "--benchmark_enable_random_interleaving=true",
                        f"--benchmark_min_time={S.min_time}", f"--benchmark_out={out}",
                        "--benchmark_out_format=json"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        append(samples_file.benchmark(round_, out))

    def harness(self, where, rounds, first, pins, group=None, param=None):
        """The Windows harness of WHERE: its samples go to the samples file,
        each round it ends counts as a run."""
        args = [str(rounds), str(S.target_ms), where, str(first), pins]
        if group is not None:
            args += [group, param]
        out = os.path.join(self.work, "harness.tsv")
        with open(out, "w") as f:
            p = subprocess.Popen([WINE_RUN, HARNESS[where], *args], stdout=f,
                                 stderr=subprocess.PIPE, text=True)
            for line in p.stderr:
                line = line.rstrip("\r\n")
                if line.startswith("round"):
                    self.progress.step(f"{where} {line}")
                else:
                    print(line)
        if p.wait() != 0:
            sys.exit(f"{where}: the harness ended with status {p.returncode}")
        append(open(out).read().replace("\r", "").splitlines())

    def whole_block(self, name, block):
        """One hyperfine block, each block starting from the next program."""
        runs, commands = self.whole[name]
        self.progress.step(f"whole program {name}, block {block}")
        order = list(commands.values())
        order = order[block % len(order):] + order[:block % len(order)]
        out = os.path.join(self.work, "whole.json")
        # A run that fails is kept and counted by the report, not fatal here.
        # Its warnings about outliers would break the progress line; its errors show.
        done = subprocess.run(["hyperfine", "-N", "-i", "--style", "none", "--warmup", "3",
                               "--runs", str(runs), "--export-json", out, *order],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            sys.exit(done.stderr)
        append(samples_file.hyperfine(block, name, out,
                                      {command: case for case, command in commands.items()}))

    def first_rounds(self):
        groups = [(g, param) for g in GROUPS for param in g.values]
        self.progress.total = (S.repetitions * len(groups) * 2 + len(HARNESS) * S.rounds +
                               S.blocks * len(self.whole))
        self.progress.phase(f"native benchmarks, {S.repetitions} rounds")
        for round_ in range(1, S.repetitions + 1):
            for group, param in random.sample(groups, len(groups)):
                for pinned in random.sample([True, False], 2):
                    self.native_round(round_, pinned, group, param)
        self.progress.phase(f"Windows harness under Wine, {S.rounds} rounds")
        for where in HARNESS:
            self.harness(where, S.rounds, 1, "both")
        self.progress.phase(f"whole programs, {S.blocks} blocks")
        for name in self.whole:
            for block in range(1, S.blocks + 1):
                self.whole_block(name, block)

    def more_rounds(self):
        """More rounds of each group with an unresolved figure that could still
        resolve, until none is left or its group has had its looks, or the
        budget is spent. Returns what ended them."""
        start = time.monotonic()
        next_round = {}  # source (native, wine-*, whole-PROGRAM): its next round
        first_of = {"native": S.repetitions + 1, "wine": S.rounds + 1, "whole": S.blocks + 1}
        batches = {}  # (group, parameter): the more rounds it had, in batches
        while True:
            figures, _ = report.compute(*samples_file.read(SAMPLES))
            wanted = report.wants_more(figures, batches, S.more)
            if not wanted:
                return ("every figure resolved, too near its band's edge to resolve in its "
                        f"looks, or its group given its {report.LOOKS} looks")
            if time.monotonic() - start >= BUDGET:
                return (f"the budget of {BUDGET} s was spent, {len(wanted)} groups still "
                        "wanted more")
            self.progress.phase("more rounds: " + " ".join(f"{g} {p}" for g, p in wanted))
            self.progress.total += S.more * len(wanted)
            for group, param in wanted:
                parts = group.split(".")
                where, op = parts[0], parts[-1]
                source = f"whole-{param}" if where == "whole" else where
                first = next_round.get(source, first_of[where.split("-")[0]])
                more = range(first, first + S.more)
                if where == "native":
                    for round_ in more:
                        self.native_round(round_, True, BY_OPERATION[op], param)
                elif where == "whole":
                    for block in more:
                        self.whole_block(param, block)
                else:
                    self.harness(where, S.more, first, "pinned", op, param)
                next_round[source] = first + S.more
                batches[(group, param)] = batches.get((group, param), 0) + 1
                if time.monotonic() - start >= BUDGET:
                    break

    def instructions(self):
        self.progress.phase(f"instruction counts, {S.calls} calls each, under callgrind")
        for build in INSTRUCTION_BUILDS:
            counted = subprocess.run(
                [sys.executable, "bench/instructions.py", f"build/{build}/bench/bench-instructions",
                 build, "--calls", str(S.calls), "--out", os.path.join(RESULTS, "instructions.tsv")])
            if counted.returncode != 0:
                print("instructions: a count differs beyond what the layer may add, above")
        # Each whole program's main thread, and the cost of one cpuid, on the
        # host, where the stepper runs.
        self.progress.phase("main threads' instructions, single-stepped")
        counted = subprocess.run(
            [sys.executable, "bench/steps.py", f"build/{NATIVE_BUILD}/bench/bench-stepper",
             f"build/{NATIVE_BUILD}/bench/whole.tsv", NATIVE_BUILD, "--cpuid-cost",
             str(S.cpuid), "--out", os.path.join(RESULTS, "steps.tsv")])
        if counted.returncode != 0:
            print("steps: a count outside the program's own code differs, above")


def main():
    if sys.argv[1:] == ["--instruction-builds"]:
        print("\n".join(INSTRUCTION_BUILDS))
        return
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    shutil.rmtree(RESULTS, ignore_errors=True)
    os.makedirs(RESULTS)
    with tempfile.TemporaryDirectory() as work:
        run = Run(sys.argv[1], work)
        with open(MACHINE, "w") as f:
            f.write(machine())
        print(open(MACHINE).read(), end="")
        with open(SAMPLES, "w") as f:
            f.write("\t".join(samples_file.COLUMNS) + "\n")
        run.instructions()
        run.first_rounds()
        more_start = time.monotonic()
        ended = run.more_rounds()
        run.progress.phase(f"more rounds ended: {ended}")
        with open(MACHINE, "a") as f:
            f.write(f"more ended: {ended}, after {time.monotonic() - more_start:.0f} s\n"
                    f"load:       {load()} (1, 5, 15 min) at the end\n"
                    f"took:       {run.progress.elapsed()} (min:s) from the first run to the last\n")
    report.write(RESULTS)
    run.progress.phase(f"written: {RESULTS}/results.md, growth.png, ratios.png")


if __name__ == "__main__":
    main()
