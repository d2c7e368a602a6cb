"""Packs what the given builds ship into one archive per dist folder, beside
it: <dist>/../<project>-<version>-<dist folder's name>.
- A Windows folder and the web's give a .zip (dist/windows gives
  kothread-1.0.0-windows.zip).
- A Linux one gives a .tar.gz (dist/linux-arm64 gives
  kothread-1.0.0-linux-arm64.tar.gz).
Every file is under a folder of that name. Then SHA256SUMS goes beside them,
over every archive it made, as sha256sum -c reads it.

Each argument is a build's deliverables.json. An archive holds exactly the
files its builds ship, in name order, with fixed times, owner and
permissions, so the same files give the same archive byte for byte. Prints
each archive's path, then the checksums' path.
"""
import gzip
import hashlib
import os
import sys
import tarfile
import zipfile

from harness import target

# The targets whose folders are zipped (Windows, and the web's page).
ZIPPED = ("Windows", "Emscripten")
# The earliest time a zip can carry.
FIXED_TIME = (1980, 1, 1, 0, 0, 0)


def read(manifests):
    """{dist folder: (archive stem, system, {file name: whether it runs})} of
    the builds that have a dist folder."""
    dists = {}
    for path in manifests:
        build = target.load(path)
        if not build["dist"]:
            continue
        stem = f"{build['project']}-{build['version']}-{os.path.basename(build['dist'])}"
        system = build["target"]["system"]
        known = dists.setdefault(build["dist"], (stem, system, {}))
        if known[:2] != (stem, system):
            raise SystemExit(f"the builds of {build['dist']} differ: {known[:2]} {(stem, system)}")
        for entry in build["files"]:
            if not entry["shipped"]:
                continue
            if entry["name"] in known[2]:
                raise SystemExit(f"{entry['name']} is shipped twice to {build['dist']}")
            known[2][entry["name"]] = bool(entry["unit"])
    return dict(sorted(dists.items()))


def pack_zip(target, dist, stem, files):
    with zipfile.ZipFile(target, "w") as archive:
        for name in sorted(files):
            info = zipfile.ZipInfo(f"{stem}/{name}", date_time=FIXED_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3  # Unix, so that the mode below is read
            info.external_attr = 0o100644 << 16
            with open(os.path.join(dist, name), "rb") as f:
                archive.writestr(info, f.read(), compresslevel=9)


def tar_entry(name, mode, kind=tarfile.REGTYPE, size=0):
    info = tarfile.TarInfo(name)
    info.type, info.mode, info.size = kind, mode, size
    info.mtime, info.uid, info.gid, info.uname, info.gname = 0, 0, 0, "", ""
    return info


def pack_tar(target, dist, stem, files):
    # The gzip header without the file's name and with time 0.
    with open(target, "wb") as raw, \
            gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw, mtime=0) as packed, \
            tarfile.open(fileobj=packed, mode="w", format=tarfile.USTAR_FORMAT) as archive:
        archive.addfile(tar_entry(stem + "/", 0o755, tarfile.DIRTYPE))
        for name, runs in sorted(files.items()):
            with open(os.path.join(dist, name), "rb") as f:
                size = os.fstat(f.fileno()).st_size
                archive.addfile(tar_entry(f"{stem}/{name}", 0o755 if runs else 0o644, size=size), f)


def pack(dist, stem, system, files, into=None):
    """Packs the dist folder into its archive, in the folder `into` (by
    default the dist folder's own folder); returns the archive's path."""
    suffix, packer = (".zip", pack_zip) if system in ZIPPED else (".tar.gz", pack_tar)
    target = os.path.join(into or os.path.dirname(os.path.abspath(dist)), stem + suffix)
    extra = sorted(set(os.listdir(dist)) - set(files))
    if extra:
        print(f"not packed, no build ships them: {' '.join(extra)}", file=sys.stderr)
    packer(target + ".part", dist, stem, files)
    os.replace(target + ".part", target)
    return target


def checksums(archives):
    """SHA256SUMS in the archives' folder: a line per archive, by name."""
    folder = os.path.dirname(archives[0])
    lines = []
    for path in sorted(archives):
        with open(path, "rb") as f:
            lines.append(f"{hashlib.sha256(f.read()).hexdigest()}  {os.path.basename(path)}\n")
    target = os.path.join(folder, "SHA256SUMS")
    with open(target + ".part", "w", encoding="utf-8") as f:
        f.writelines(lines)
    os.replace(target + ".part", target)
    return target


def main():
    if len(sys.argv) < 2:
        raise SystemExit("usage: python3 -m harness.pack deliverables.json...")
    archives = [pack(dist, *packed) for dist, packed in read(sys.argv[1:]).items()]
    if not archives:
        raise SystemExit("no build has a dist folder")
    if len({os.path.dirname(a) for a in archives}) != 1:
        raise SystemExit("the dist folders are not in one folder")
    for path in archives:
        print(path)
    print(checksums(archives))


if __name__ == "__main__":
    main()
