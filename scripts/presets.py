#!/usr/bin/env python3
"""Lists the builds of CMakePresets.json that play a part, one name a line,
in the file's order; a preset's settings include those it inherits.

Usage: presets.py all|targets|dist
  all      every build (the test command runs each one's workflow)
  targets  every build that is no checker's: one per target
  dist     every build that fills a dist folder
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def settings(presets, name):
    """The cache variables of the named preset, inherited ones included."""
    preset = presets[name]
    merged = {}
    parents = preset.get("inherits", [])
    for parent in reversed([parents] if isinstance(parents, str) else parents):
        merged.update(settings(presets, parent))
    merged.update(preset.get("cacheVariables", {}))
    return merged


def builds(role):
    with open(os.path.join(HERE, "..", "CMakePresets.json"), encoding="utf-8") as f:
        configure = json.load(f)["configurePresets"]
    presets = {p["name"]: p for p in configure}
    wanted = {
        "all": lambda s: True,
        "targets": lambda s: not s.get("KO_CHECKER"),
        "dist": lambda s: bool(s.get("KO_DIST_DIR")),
    }[role]
    return [p["name"] for p in configure if not p.get("hidden") and wanted(settings(presets, p["name"]))]


if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in ("all", "targets", "dist"):
        raise SystemExit(__doc__)
    print("\n".join(builds(sys.argv[1])))
