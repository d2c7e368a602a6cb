#!/usr/bin/env python3
"""Lists the builds of CMakePresets.json that play a part, one name a line,
in the file's order; a preset's settings include those it inherits.

Usage: python3 -m harness.presets all|targets|dist|main
       python3 -m harness.presets packages [all|targets|dist|main|BUILD]
       python3 -m harness.presets check [CMakePresets.json]
       python3 -m harness.presets writers FOLDER
       python3 -m harness.presets kernels [FILE]
  all       every build (the test command runs each one's workflow)
  targets   every build that is no checker's: one per target and build type
  dist      every build that fills a dist folder (the release command's):
            one of the release preset's build type with a KO_DIST_DIR
  main      the dist builds that need no cross compiler for Linux and
            no Emscripten: the host's own and the Windows ones (the main
            job's)
  packages  the Debian packages of those builds' cross compilers and C
            libraries, qemu-user or Node.js where one runs under it, and
            the full-system qemu of the kernels it boots (default: all);
            a build's name gives that build's alone (a CI job's)
  writers   the dist builds that write FOLDER, a dist folder's full path,
            each with its toolchain file, tab-separated
  kernels   the table of the kernels the builds boot: each one's machine
            (kernel.py) and the builds whose KO_KERNELS name it; with FILE,
            written into FILE between its two marks (KERNELS_BEGIN, _END)
  check     every build has a build, a test and a workflow preset of its
            name, for its configure preset, the workflow's steps its
            configure, build and test presets; prints each one missing or
            wrong and fails if there is one (default: the project's file)
"""
import json
import os
import sys

from harness import kernel

HERE = os.path.dirname(os.path.abspath(__file__))


def settings(presets, name):
    """The cache variables of the named preset, inherited ones included, and
    its toolchain file as TOOLCHAIN_FILE."""
    preset = presets[name]
    merged = {}
    parents = preset.get("inherits", [])
    for parent in reversed([parents] if isinstance(parents, str) else parents):
        merged.update(settings(presets, parent))
    merged.update(preset.get("cacheVariables", {}))
    if "toolchainFile" in preset:
        merged["TOOLCHAIN_FILE"] = os.path.basename(preset["toolchainFile"])
    return merged


def packages(all_settings):
    """Debian names a cross GCC g++-<triplet>, and the package of its other
    ABIs (those a build picks with KO_TARGET_FLAGS) g++-multilib-<triplet>."""
    found = [f"g++-{'multilib-' if s.get('KO_TARGET_FLAGS') else ''}{s['KO_TRIPLET']}"
             for s in all_settings if s.get("TOOLCHAIN_FILE") == "linux-gcc.cmake"]
    if any(s.get("KO_RUNNER") == "qemu" or s.get("KO_QEMU_MODEL") for s in all_settings):
        found.append("qemu-user")
    if any(s.get("TOOLCHAIN_FILE") == "linux-musl.cmake" for s in all_settings):
        found.append("musl-tools")
    if any(s.get("TOOLCHAIN_FILE") == "emscripten.cmake" for s in all_settings):
        found.append("emscripten")
    if any(s.get("KO_RUNNER") == "node" for s in all_settings):
        found.append("nodejs")
    machines = [kernel.MACHINES[name] for s in all_settings for name in s.get("KO_KERNELS", "").split(";") if name]
    found += sorted({machine.package for machine in machines})
    if machines:
        found += kernel.PACKAGES
    return found


def writes_dist(s):
    """Only a build of the release's type writes its dist folder
    (cmake/Deliverables.cmake): the release preset's CMAKE_BUILD_TYPE."""
    return bool(s.get("KO_DIST_DIR")) and s.get("CMAKE_BUILD_TYPE") == s.get("RELEASE_TYPE")


ROLES = {
    "all": lambda s: True,
    "targets": lambda s: not s.get("KO_CHECKER"),
    "dist": writes_dist,
    "main": lambda s: writes_dist(s)
    and s.get("TOOLCHAIN_FILE") not in ("linux-gcc.cmake", "linux-musl.cmake", "emscripten.cmake"),
}


PRESETS = os.path.join(HERE, "..", "CMakePresets.json")


def read(path=PRESETS):
    """The presets file, whole."""
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def check(path=PRESETS):
    """What is missing or wrong in the presets of each build, one line each."""
    presets = read(path)
    visible = [p["name"] for p in presets["configurePresets"] if not p.get("hidden")]
    kinds = {kind: {p["name"]: p for p in presets.get(f"{kind}Presets", [])}
             for kind in ("build", "test", "workflow")}
    faults = []
    for name in visible:
        for kind in ("build", "test"):
            preset = kinds[kind].get(name)
            if preset is None:
                faults.append(f"{name}: no {kind} preset")
            elif preset.get("configurePreset") != name:
                faults.append(f"{name}: its {kind} preset is for {preset.get('configurePreset')}")
        workflow = kinds["workflow"].get(name)
        steps = [(step.get("type"), step.get("name")) for step in (workflow or {}).get("steps", [])]
        if workflow is None:
            faults.append(f"{name}: no workflow preset")
        elif steps != [("configure", name), ("build", name), ("test", name)]:
            faults.append(f"{name}: its workflow's steps are {steps}")
    return faults


def builds(role, of="all"):
    configure = read()["configurePresets"]
    presets = {p["name"]: p for p in configure}
    visible = [p["name"] for p in configure if not p.get("hidden")]
    if role == "packages":
        names = [of] if of in visible else builds(of)
        return packages([settings(presets, name) for name in names])
    release = settings(presets, "release")["CMAKE_BUILD_TYPE"]
    return [name for name in visible if ROLES[role](dict(settings(presets, name), RELEASE_TYPE=release))]


def boots(configure):
    """{kernel: the builds that boot it}, both in the file's order."""
    presets = {p["name"]: p for p in configure}
    found = {}
    for name in (p["name"] for p in configure if not p.get("hidden")):
        for booted in filter(None, settings(presets, name).get("KO_KERNELS", "").split(";")):
            if booted not in kernel.MACHINES:
                raise SystemExit(f"{name}: KO_KERNELS names {booted}, which kernel.MACHINES has not")
            found.setdefault(booted, []).append(name)
    return found


def kernel_table(configure):
    """The kernels the builds boot, a Markdown row each, in kernel.MACHINES's order."""
    booted = boots(configure)
    lines = ["| kernel | Debian | architecture | metapackage | qemu-system | console | CPUs | booted by |",
             "|---|---|---|---|---|---|---|---|"]
    for name, machine in kernel.MACHINES.items():
        if name in booted:
            qemu = " ".join([machine.qemu, *machine.options])
            builds = ", ".join(f"`{build}`" for build in booted[name])
            lines.append(f"| `{name}` | {machine.release} | {machine.arch} | "
                         f"`linux-image-{machine.series}{machine.flavour}` | `{qemu}` | "
                         f"`{machine.console}` | {machine.cpus} | {builds} |")
    return "\n".join(lines) + "\n"


# The marks around the table of kernels in a document; Markdown shows neither.
KERNELS_BEGIN = "<!-- kernels: written by python3 -m harness.presets kernels FILE -->\n"
KERNELS_END = "<!-- end of kernels -->"


def with_kernel_table(text, table):
    """The text with its table of kernels replaced by `table`."""
    before, begin, rest = text.partition(KERNELS_BEGIN)
    _, end, after = rest.partition(KERNELS_END)
    if not begin or not end:
        raise ValueError("no table of kernels between its marks")
    return before + KERNELS_BEGIN + table + KERNELS_END + after


def writers(folder):
    """(build, toolchain file) of each dist build whose KO_DIST_DIR, its
    ${sourceDir} expanded, is folder."""
    presets = {p["name"]: p for p in read()["configurePresets"]}
    source = os.path.realpath(os.path.join(HERE, ".."))
    return [(name, settings(presets, name).get("TOOLCHAIN_FILE", ""))
            for name in builds("dist") if os.path.realpath(
        settings(presets, name)["KO_DIST_DIR"].replace("${sourceDir}", source)) == os.path.realpath(folder)]


def main():
    args = sys.argv[1:]
    if len(args) == 2 and args[0] == "writers":
        for name, toolchain in writers(args[1]):
            print(f"{name}\t{toolchain}")
        sys.exit(0)
    if args[:1] == ["kernels"] and len(args) <= 2:
        table = kernel_table(read()["configurePresets"])
        if len(args) == 1:
            sys.stdout.write(table)
        else:
            with open(args[1], encoding="utf-8") as f:
                text = f.read()
            with open(args[1], "w", encoding="utf-8") as f:
                f.write(with_kernel_table(text, table))
        sys.exit(0)
    if args[:1] == ["check"] and len(args) <= 2:
        faults = check(*args[1:])
        for fault in faults:
            print(fault)
        sys.exit(1 if faults else 0)
    if not (len(args) == 1 and args[0] in ROLES
            or args[:1] == ["packages"] and len(args) <= 2
            and set(args[1:]) <= set(ROLES) | set(builds("all"))):
        raise SystemExit(__doc__)
    for name in builds(*args):
        print(name)


if __name__ == "__main__":
    main()
