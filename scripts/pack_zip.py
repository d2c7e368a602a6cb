"""Packs the files that the given Windows builds deliver into one zip per dist
folder, beside it: <dist>/../<project>-<version>-<dist folder's name>.zip
(dist/windows gives kothread-1.0.0-windows.zip), every file under a folder of
that name.

Each argument is a build's deliverables.json; builds for other systems are
passed over. A zip holds exactly the files its builds list, in name order,
with fixed times and permissions, so the same files give the same zip byte for
byte. Prints each zip's path.
"""
import json
import os
import sys
import zipfile

# The earliest time a zip can carry.
FIXED_TIME = (1980, 1, 1, 0, 0, 0)


def read(manifests):
    """{dist folder: (zip stem, sorted file names)} of the Windows builds."""
    zips = {}
    for path in manifests:
        with open(path, encoding="utf-8") as f:
            build = json.load(f)
        if build["target"]["system"] != "Windows" or not build["dist"]:
            continue
        stem = f"{build['project']}-{build['version']}-{os.path.basename(build['dist'])}"
        known_stem, names = zips.setdefault(build["dist"], (stem, set()))
        if known_stem != stem:
            raise SystemExit(f"the builds of {build['dist']} differ in version: {known_stem} {stem}")
        for entry in build["files"]:
            if entry["name"] in names:
                raise SystemExit(f"{entry['name']} is delivered twice")
            names.add(entry["name"])
    return {dist: (stem, sorted(names)) for dist, (stem, names) in sorted(zips.items())}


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
    for dist, (stem, names) in read(sys.argv[1:]).items():
        print(pack(dist, stem, names))


if __name__ == "__main__":
    main()
