"""Packs the files that the given builds deliver into one zip beside their
folder: <dist>/../<project>-<version>-windows.zip, every file under a folder
of that name.

Each argument is a build's deliverables.json. The zip holds exactly the files
they list, in name order, with fixed times and permissions, so the same files
give the same zip byte for byte. Prints the zip's path.
"""
import json
import os
import sys
import zipfile

# The earliest time a zip can carry.
FIXED_TIME = (1980, 1, 1, 0, 0, 0)


def read(manifests):
    """(dist folder, zip stem, sorted file names) shared by all the builds."""
    dists, stems, names = set(), set(), set()
    for path in manifests:
        with open(path, encoding="utf-8") as f:
            build = json.load(f)
        dists.add(build["dist"])
        stems.add(f"{build['project']}-{build['version']}-windows")
        for entry in build["files"]:
            if entry["name"] in names:
                raise SystemExit(f"{entry['name']} is delivered twice")
            names.add(entry["name"])
    if len(dists) != 1 or "" in dists or len(stems) != 1:
        raise SystemExit(f"the builds must share one dist folder and version: {dists} {stems}")
    return dists.pop(), stems.pop(), sorted(names)


def pack(dist, stem, names):
    target = os.path.join(os.path.dirname(os.path.abspath(dist)), stem + ".zip")
    extra = sorted(set(os.listdir(dist)) - set(names))
    if extra:
        print(f"not packed, no build delivers them: {' '.join(extra)}", file=sys.stderr)
    with zipfile.ZipFile(target + ".part", "w") as archive:
        for name in names:
            info = zipfile.ZipInfo(f"{stem}/{name}", date_time=FIXED_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3  # Unix, so that the mode below is read
            info.external_attr = 0o100644 << 16
            with open(os.path.join(dist, name), "rb") as f:
                archive.writestr(info, f.read(), compresslevel=9)
    os.replace(target + ".part", target)
    return target


def main():
    if len(sys.argv) < 2:
        raise SystemExit("usage: pack_zip.py deliverables.json...")
    print(pack(*read(sys.argv[1:])))


if __name__ == "__main__":
    main()
