"""Where the static program's run goes, from its samples and counts:
results.md's start-up section, with its table and startup.png, a bar chart.

  floor       a static program with no C library that only exits: exec and
              exit, the least any program costs (the whole group's floor)
  cpuid       the C library's cpuid instructions at start-up, counted by the
              stepper (steps.tsv), times the measured cost of one. A
              hypervisor traps each.
  C library   the rest of the C library's start and exit: the do-nothing
              program less the two above
  threads     two create+join, as the native benchmark times one, pinned,
              in a process whose threads have run before
  the rest    printing, and what a fresh process's two threads cost beyond
              that: the program less the do-nothing program and the threads

report.py calls section() with one line.
"""
import os
import statistics

import steps

# The program it breaks down: the static one the host build ships, by its
# build and deliverable.
BUILD, DELIVERABLE = "linux-x64", "thread-test-posix-static"
CHART = "startup.png"


def median(samples, key):
    values = [v for vs in samples.get(key, {}).values() for v in vs]
    return statistics.median(values) if values else None


def parts(samples, counts):
    """[(part, µs)] that add up to the program's median run, or the missing
    evidence as a sentence."""
    program = f"{BUILD}/{DELIVERABLE}"
    runs = {case: median(samples, ("whole", case, program)) for case in ("program", "nothing",
                                                                       "floor")}
    create = median(samples, ("native.pinned.create", "layer", "1"))
    stepped = counts.get((BUILD, DELIVERABLE), {}).get("layer", {})
    cost = counts.get((BUILD, steps.NO_PROGRAM), {}).get(steps.NO_PROGRAM, {}).get(steps.CPUID_NS)
    missing = [name for name, value in [*runs.items(), ("native create", create),
                                        ("cpuid count", stepped.get(steps.CPUID)),
                                        ("cpuid cost", cost)] if value is None]
    if missing:
        return f"No breakdown of {program}: the run has no {', '.join(missing)}."
    cpuid = stepped[steps.CPUID] * cost / 1e3
    floor, nothing, whole = (runs[c] / 1e3 for c in ("floor", "nothing", "program"))
    threads = 2 * create / 1e3
    return [("floor: exec and exit", floor),
            (f"cpuid: {stepped[steps.CPUID]} × {cost / 1e3:.2f} µs", cpuid),
            ("the rest of the C library's start and exit", nothing - floor - cpuid),
            ("two create+join, warm", threads),
            ("the rest: printing, and the first threads beyond a warm create+join",
             whole - nothing - threads)]


def chart(results, rows):
    """startup.png: one bar per part, in µs."""
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib import pyplot
    figure, axes = pyplot.subplots(figsize=(8, 3))
    names = [name for name, _ in rows]
    axes.barh(names, [us for _, us in rows], color="tab:blue")
    axes.invert_yaxis()
    axes.set_xlabel("µs, median over runs")
    axes.set_title(f"{BUILD}/{DELIVERABLE}: where its run goes")
    figure.tight_layout()
    figure.savefig(os.path.join(results, CHART), dpi=100)
    pyplot.close(figure)


def section(results, samples):
    """results.md's start-up section, as lines; writes startup.png."""
    md = ["## Where the static program's run goes", ""]
    rows = parts(samples, steps.read(os.path.join(results, "steps.tsv")))
    if isinstance(rows, str):
        return md + [rows, ""]
    whole = sum(us for _, us in rows)
    chart(results, rows)
    md += [f"The median run of {BUILD}/{DELIVERABLE} is {whole:.0f} µs. Each part is a median "
           "of its own, so the parts are estimates; a share against the do-nothing program "
           "moves with the hypervisor's cost of a cpuid.", "",
           "| part | µs | share |", "|---|---|---|"]
    md += [f"| {name} | {us:.0f} | {100 * us / whole:.0f}% |" for name, us in rows]
    return md + ["", f"![where the run goes]({CHART})", ""]
