#!/usr/bin/env python3
"""Lists the builds of CMakePresets.json that play a part, one name a line,
in the file's order; a preset's settings include those it inherits.

Usage: presets.py all|targets|dist|packages
  all       every build (the test command runs each one's workflow)
  targets   every build that is no checker's: one per target
  dist      every build that fills a dist folder
  packages  the Debian packages of the Linux builds' cross compilers and C
            libraries, and qemu-user where a build runs under it
"""
import json
import os
import sys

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
    """Debian names a cross GCC g++-<triplet>."""
    found = [f"g++-{s['KO_TRIPLET']}" for s in all_settings
             if s.get("TOOLCHAIN_FILE") == "linux-gcc.cmake"]
    if any(s.get("KO_RUNNER") == "qemu" for s in all_settings):
        found.append("qemu-user")
    if any(s.get("TOOLCHAIN_FILE") == "linux-musl.cmake" for s in all_settings):
        found.append("musl-tools")
    return found


def builds(role):
    with open(os.path.join(HERE, "..", "CMakePresets.json"), encoding="utf-8") as f:
        configure = json.load(f)["configurePresets"]
    presets = {p["name"]: p for p in configure}
    visible = [p["name"] for p in configure if not p.get("hidden")]
    if role == "packages":
        return packages([settings(presets, name) for name in visible])
    wanted = {
        "all": lambda s: True,
        "targets": lambda s: not s.get("KO_CHECKER"),
        "dist": lambda s: bool(s.get("KO_DIST_DIR")),
    }[role]
    return [name for name in visible if wanted(settings(presets, name))]


if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in ("all", "targets", "dist", "packages"):
        raise SystemExit(__doc__)
    print("\n".join(builds(sys.argv[1])))
