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

It runs the instruction counts, then the first rounds of every group
(natively, under Wine) and of every whole program. Then it runs more rounds of
each group whose figures are not resolved, deciding with bench/report.py's own
computation. It does so at most report.LOOKS - 1 times per group (the rule
that keeps the verdicts' level, report.py), until none is left or the budget
is spent. Then it writes the report.
BENCH_QUICK=1 makes a short run, to try it, written to build/bench-quick/ and
never over the committed results; its figures mean little.
BENCH_BUDGET: seconds for the more rounds (default 600, 30 with BENCH_QUICK=1).
"""
import filecmp
import multiprocessing
import os
import queue
import random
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
# repetitions: native rounds; rounds: Wine rounds; whole: whole-program
# rounds; more: rounds at a time for an unresolved group (whole_more for a
# whole program's); calls: the instruction counts' calls; cpuid: the cpuid
# instructions a batch of their timing runs.
QUICK_SETTINGS = dict(repetitions=3, min_time=0.01, rounds=3, target_ms=2, whole=5, more=3,
                      whole_more=3, calls=1000, cpuid=100, budget=30)
FULL_SETTINGS = dict(repetitions=30, min_time=0.1, rounds=21, target_ms=20, whole=1000,
                     more=10, whole_more=500, calls=10000, cpuid=1000, budget=600)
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
                           "mingw-w64-i686-dev valgrind | sed 's/, $//'")),
        ("load", f"{load()} (1, 5, 15 min) at the start"),
    ]
    lines = [f"{name + ':':11} {value}" for name, value in facts]
    # report.py reads the "rounds" lines: rounds beyond the first three are
    # more rounds, in batches of the fourth.
    lines += [f"rounds native: {S.repetitions}", f"rounds wine: {S.rounds}",
              f"rounds whole: {S.whole}", f"rounds more: {S.more}",
              f"rounds more whole: {S.whole_more}"]
    lines += [f"{name + ':':11} {value}" for name, value in [
        ("native", "Google Benchmark; in each round every group (the layer and its baselines "
                   "for one operation and size) runs twice, threads pinned and free, in a "
                   "random order, the groups in a random order and the cases of a group back "
                   f"to back in a random order, each case for at least {S.min_time} s of wall "
                   "time"),
        ("wine", f"the Windows harness, every case sized to {S.target_ms} ms per sample; in "
                 "each round every group runs pinned and free, the groups in a new order and "
                 "the cases of a group back to back, starting from a different one each round"),
        ("whole", f"{S.whole} rounds. In each round every member of a group runs once, in "
                  "a shuffled order, standard input from a file holding a newline. A group is "
                  "a program, the do-nothing and raw-calls programs built like it, and "
                  "natively the floor. Each group runs pinned to one core, its own where the "
                  "run has enough; the native groups first, then Wine's"),
        ("more", f"{S.more} rounds ({S.whole_more} for a whole program) at a time of each "
                 f"group with a figure not resolved, pinned only, at most {report.LOOKS - 1} "
                 f"times per group, for up to {BUDGET} s"),
    ]]
    return "\n".join(lines) + "\n"


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def append(rows):
    with open(SAMPLES, "a") as f:
        f.writelines(row + "\n" for row in rows)


def whole_worker(groups, core, first, count, stdin, out, done):
    """COUNT rounds from FIRST of GROUPS, {name: (folder, {case: command})},
    pinned to CORE: in each round the groups in a shuffled order, and each
    member of a group once, in a shuffled order, in the group's folder. The
    rows go to the file OUT; each group's round, as it ends, to the queue
    DONE."""
    os.sched_setaffinity(0, {core})
    with open(out, "w") as f:
        for round_ in range(first, first + count):
            for name in random.sample(list(groups), len(groups)):
                folder, commands = groups[name]
                for case in random.sample(list(commands), len(commands)):
                    took, status = whole_file.timed_run(commands[case], stdin, folder)
                    f.write(samples_file.whole(round_, name, case, took if status == 0 else None)
                            + "\n")
                done.put(f"{name}, round {round_}")


class Run:
    def __init__(self, programs, work):
        self.work = work
        self.progress = Progress()
        # Whole programs, by build and deliverable: each timed against the
        # programs its build made like it, through the build's runner, all
        # from the build's folder; the program is the file that ships.
        self.whole = {}  # name: (how it runs, its folder, {case: command})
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
            files = dict(zip(whole_file.CASES, pair))
            self.whole[f"{build}/{deliverable}"] = (
                kind, f"build/{build}", {case: runner + [f] for case, f in files.items() if f})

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

    def whole_rounds(self, names, first, count):
        """COUNT rounds from FIRST of each whole group of NAMES: the groups
        of one runner kind at a time, each kind's spread over the run's
        cores, one worker process pinned to each core."""
        cores = sorted(os.sched_getaffinity(0))
        # As pinning.h: the first core takes most of the machine's interrupts.
        cores = cores[1:] if len(cores) > 4 else cores
        stdin = os.path.join(self.work, "newline")
        with open(stdin, "w") as f:
            f.write("\n")
        context = multiprocessing.get_context("fork")
        for kind in sorted({self.whole[n][0] for n in names}, key=lambda k: k != "host"):
            mine = [n for n in names if self.whole[n][0] == kind]
            done = context.Queue()
            workers = []
            for i, core in enumerate(cores[:len(mine)]):
                groups = {n: self.whole[n][1:] for n in mine[i::len(cores)]}
                out = os.path.join(self.work, f"whole-{i}.tsv")
                workers.append((context.Process(target=whole_worker, args=(
                    groups, core, first, count, stdin, out, done)), out))
            for worker, _ in workers:
                worker.start()
            # Each worker says each round of each of its groups as it ends it.
            while any(w.is_alive() for w, _ in workers) or not done.empty():
                try:
                    self.progress.step(f"whole program {done.get(timeout=1)}")
                except queue.Empty:
                    pass
            for worker, out in workers:
                worker.join()  # it has ended: the loop above waited for it
                if worker.exitcode != 0:
                    sys.exit(f"whole programs: a worker ended with status {worker.exitcode}")
                append(open(out).read().splitlines())

    def first_rounds(self):
        groups = [(g, param) for g in GROUPS for param in g.values]
        self.progress.total = (S.repetitions * len(groups) * 2 + len(HARNESS) * S.rounds +
                               S.whole * len(self.whole))
        self.progress.phase(f"native benchmarks, {S.repetitions} rounds")
        for round_ in range(1, S.repetitions + 1):
            for group, param in random.sample(groups, len(groups)):
                for pinned in random.sample([True, False], 2):
                    self.native_round(round_, pinned, group, param)
        self.progress.phase(f"Windows harness under Wine, {S.rounds} rounds")
        for where in HARNESS:
            self.harness(where, S.rounds, 1, "both")
        self.progress.phase(f"whole programs, {S.whole} rounds")
        if self.whole:
            self.whole_rounds(list(self.whole), 1, S.whole)

    def more_rounds(self):
        """More rounds of each group with an unresolved figure that could still
        resolve, until none is left or its group has had its looks, or the
        budget is spent. Returns what ended them."""
        start = time.monotonic()
        next_round = {}  # native, wine-* or whole: its next round
        first_of = {"native": S.repetitions + 1, "wine": S.rounds + 1}
        batches = {}  # (group, parameter): the more rounds it had, in batches
        while True:
            figures, _ = report.compute(*samples_file.read(SAMPLES))
            # A whole program's batch of more rounds is its own size.
            wanted = sorted([w for w in report.wants_more(figures, batches, S.more)
                             if w[0] != "whole"] +
                            [w for w in report.wants_more(figures, batches, S.whole_more)
                             if w[0] == "whole"])
            if not wanted:
                return ("every figure resolved, too near its band's edge to resolve in its "
                        f"looks, or its group given its {report.LOOKS} looks")
            if time.monotonic() - start >= BUDGET:
                return (f"the budget of {BUDGET} s was spent, {len(wanted)} groups still "
                        "wanted more")
            self.progress.phase("more rounds: " + " ".join(f"{g} {p}" for g, p in wanted))
            wanted_whole = [p for g, p in wanted if g == "whole"]
            if wanted_whole:
                # A whole program's next round is the same for all: they
                # get their more rounds together.
                first = next_round.get("whole", S.whole + 1)
                self.progress.total += S.whole_more * len(wanted_whole)
                self.whole_rounds(wanted_whole, first, S.whole_more)
                next_round["whole"] = first + S.whole_more
                for param in wanted_whole:
                    batches[("whole", param)] = batches.get(("whole", param), 0) + 1
            wanted = [(g, p) for g, p in wanted if g != "whole"]
            self.progress.total += S.more * len(wanted)
            for group, param in wanted:
                parts = group.split(".")
                where, op = parts[0], parts[-1]
                first = next_round.get(where, first_of[where.split("-")[0]])
                more = range(first, first + S.more)
                if where == "native":
                    for round_ in more:
                        self.native_round(round_, True, BY_OPERATION[op], param)
                else:
                    self.harness(where, S.more, first, "pinned", op, param)
                next_round[where] = first + S.more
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
