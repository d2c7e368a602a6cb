"""Debian's own kernels for the builds' architectures, booted under
full-system qemu with a program in a small initramfs: what machine each one
boots on, where it comes from and how a boot runs.

A kernel is downloaded once from Debian's archive (the machine's own mirror
where its apt sources name one, through its proxy). It goes into a cache
outside the source tree (KO_KERNEL_CACHE, else
$XDG_CACHE_HOME/kothread/kernels, else ~/.cache/kothread/kernels). apt
fetches it, with a private configuration of its own for the kernel's release
and architecture. `apt-get update` checks the archive's signed release files
against Debian's keyring. `apt-get download` checks the package against the
SHA256 that the signed index gives it. The cached
package is checked against that SHA256 again whenever it is used. The
package's name, with its ABI number, is read from the index's metapackage,
which names the newest.

Usable as a command, to fetch a kernel by hand (the image's path and its
package are printed):
  kernel.py fetch NAME
"""
import collections
import contextlib
import fcntl
import glob
import gzip
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from harness import c_locale

# release: the Debian release whose suites (SUITES) have the kernel;
# package: the qemu-system package; series: the metapackage's "6.12-" where
# it names a series of its own (linux-image-6.12-<flavour>), "" for the
# release's own. Every kernel here has its serial console, gzip initramfs
# and devtmpfs built in, so a boot needs no module.
# arguments: the kernel's own beside its console's.
Machine = collections.namedtuple(
    "Machine", "release arch flavour series qemu package options console cpus arguments", defaults=("",))

# By the name a build's KO_KERNELS gives. mips64el's malta kernel starts
# its second processor only with MIPS MT, which no MIPS64 model of qemu
# has (two hang before the first console byte): one there. mipsel with two
# under multi-threaded TCG can freeze: one host thread runs them both.
_ARM64 = ("qemu-system-aarch64", "qemu-system-arm", ["-M", "virt", "-cpu", "cortex-a57"], "ttyAMA0", 2)
_ARMMP = ("qemu-system-arm", "qemu-system-arm", ["-M", "virt,highmem=off", "-cpu", "cortex-a15"], "ttyAMA0", 2)
_PPC64EL = ("qemu-system-ppc64", "qemu-system-ppc", ["-M", "pseries", "-cpu", "POWER9"], "hvc0", 2)
# An x86 kernel checks that its timer's interrupt comes within a few ticks.
# Emulated on a loaded host it may come late, and the kernel panics ("IO-APIC
# + timer doesn't work"), so the check is left out.
_X86_TIMER = "no_timer_check"
_AMD64 = ("qemu-system-x86_64", "qemu-system-x86", ["-M", "pc", "-cpu", "qemu64"], "ttyS0", 2, _X86_TIMER)
MACHINES = {
    "arm64": Machine(12, "arm64", "arm64", "", *_ARM64),
    "arm64-6.12": Machine(12, "arm64", "arm64", "6.12-", *_ARM64),
    "armmp": Machine(12, "armhf", "armmp", "", *_ARMMP),
    "armmp-6.12": Machine(12, "armhf", "armmp", "6.12-", *_ARMMP),
    "powerpc64le": Machine(12, "ppc64el", "powerpc64le", "", *_PPC64EL),
    "powerpc64le-6.12": Machine(12, "ppc64el", "powerpc64le", "6.12-", *_PPC64EL),
    "s390x": Machine(12, "s390x", "s390x", "", "qemu-system-s390x", "qemu-system-misc",
                     ["-M", "s390-ccw-virtio", "-cpu", "qemu"], "ttysclp0", 2),
    "4kc-malta": Machine(12, "mipsel", "4kc-malta", "", "qemu-system-mipsel", "qemu-system-mips",
                         ["-M", "malta", "-cpu", "34Kf", "-m", "256", "-accel", "tcg,thread=single"],
                         "ttyS0", 2),
    "5kc-malta": Machine(12, "mips64el", "5kc-malta", "", "qemu-system-mips64el", "qemu-system-mips",
                         ["-M", "malta", "-cpu", "5KEf", "-m", "256"], "ttyS0", 1),
    "686": Machine(12, "i386", "686", "", "qemu-system-i386", "qemu-system-x86",
                   ["-M", "pc", "-cpu", "pentium2"], "ttyS0", 2, _X86_TIMER),
    "amd64": Machine(12, "amd64", "amd64", "", *_AMD64),
    "amd64-6.12": Machine(12, "amd64", "amd64", "6.12-", *_AMD64),
    # Debian 13's: riscv64 boots on the OpenSBI firmware qemu loads by default.
    "riscv64": Machine(13, "riscv64", "riscv64", "", "qemu-system-riscv64", "qemu-system-misc",
                       ["-M", "virt", "-cpu", "rv64", "-m", "512"], "ttyS0", 2),
    "arm64-deb13": Machine(13, "arm64", "arm64", "", *_ARM64),
    "armmp-deb13": Machine(13, "armhf", "armmp", "", *_ARMMP),
    "amd64-deb13": Machine(13, "amd64", "amd64", "", *_AMD64),
}
# Besides the qemu-system packages: the initramfs is a cpio archive.
PACKAGES = ["qemu-system-data", "cpio"]

# Each Debian release's suites, whose signed index lists its kernels, by
# the archive that has each where the machine's own sources name none of
# them. A release has an apt of its own: another's metapackage of the same
# name would be the newer candidate.
_DEBIAN, _SECURITY = "http://deb.debian.org/debian", "http://deb.debian.org/debian-security"
SUITES = {
    12: {"bookworm": _DEBIAN, "bookworm-updates": _DEBIAN, "bookworm-security": _SECURITY},
    13: {"trixie": _DEBIAN, "trixie-updates": _DEBIAN, "trixie-security": _SECURITY},
}
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
# The machine's apt settings kept in the private configuration: how it
# reaches an archive.
KEPT_SETTINGS = re.compile(r"^Acquire::(https?|ftp)::Proxy(::[^ ]+)? ", re.I)


def _machine_apt(*args):
    """What the machine's own apt-config prints (APT_CONFIG may name another)."""
    done = subprocess.run(["apt-config", *args], env=c_locale.environment(), stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True, timeout=60, check=False)
    return done.stdout


def machine_source_files():
    """The machine's apt sources: its one-line file and its folder of parts."""
    found = dict(re.findall(r"^(\w+)='(.*)'$", _machine_apt(
        "shell", "LIST", "Dir::Etc::sourcelist/f", "PARTS", "Dir::Etc::sourceparts/d"), re.M))
    return found.get("LIST", "/etc/apt/sources.list"), found.get("PARTS", "/etc/apt/sources.list.d")


def _machine_entries(source_list, parts):
    """The machine's enabled deb entries, as (URIs, suites, components,
    Signed-By or None), from its one-line files (the list, parts' *.list)
    and its deb822 ones (parts' *.sources)."""
    entries = []
    for path in filter(os.path.isfile, [source_list] + sorted(glob.glob(os.path.join(parts, "*.list")))):
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                found = re.match(r"\s*deb\s+(?:\[([^]]*)\]\s+)?(\S+)\s+(\S+)\s+(.*)", line.split("#")[0])
                if found:
                    options = dict(o.split("=", 1) for o in (found[1] or "").split() if "=" in o)
                    entries.append(([found[2]], [found[3]], found[4].split(), options.get("signed-by")))
    for path in sorted(glob.glob(os.path.join(parts, "*.sources"))):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = "".join(line for line in f if not line.lstrip().startswith("#"))
        for stanza in re.split(r"\n\s*\n", text):
            fields = {k.lower(): v.split() for k, v in re.findall(r"^([\w-]+):[ \t]*(.*)$", stanza, re.M)}
            if "deb" in fields.get("types", []) and fields.get("enabled", ["yes"]) != ["no"]:
                signed = fields.get("signed-by")
                entries.append((fields.get("uris", []), fields.get("suites", []), fields.get("components", []),
                                signed[0] if signed and len(signed) == 1 else None))
    return entries


def sources(source_list, parts, release):
    """The private apt's sources for a release: for each of its SUITES, the
    machine's own archive (a mirror, say) where its sources name that suite
    with main, else Debian's."""
    stanzas = []
    entries = _machine_entries(source_list, parts)
    for suite, default in SUITES[release].items():
        uris, keyring = [default], KEYRING
        for entry_uris, suites, components, signed_by in entries:
            if suite in suites and "main" in components and entry_uris:
                uris, keyring = entry_uris, signed_by or KEYRING
                break
        stanzas.append(f"Types: deb\nURIs: {' '.join(uris)}\nSuites: {suite}\nComponents: main\n"
                       f"Signed-By: {keyring}\n")
    return "\n".join(stanzas)


def machine_settings():
    """The machine's own apt settings that KEPT_SETTINGS names, as lines
    of apt's configuration."""
    return [line for line in _machine_apt("dump").splitlines() if KEPT_SETTINGS.match(line)]


# An index older than this is fetched again: a kernel update replaces the
# package a metapackage names, and the old one leaves the archive.
INDEX_AGE = 24 * 3600
FETCH_LIMIT = 1200  # seconds, for the index and a package of some 60 MB
POWER_OFF = 3  # seconds a machine has to power off after the guest's last line


def cache_dir():
    base = os.environ.get("KO_KERNEL_CACHE")
    if not base:
        xdg = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
        base = os.path.join(xdg, "kothread", "kernels")
    return base


class Apt:
    """apt for one Debian release and architecture, its state in the cache
    alone: the machine's own package lists and dpkg's architectures stay as
    they are."""

    def __init__(self, release, arch):
        self.release, self.arch = release, arch
        self.root = os.path.join(cache_dir(), "apt", f"debian-{release}", arch)
        for sub in ("lists/partial", "cache/archives/partial", "parts", "preferences.d"):
            os.makedirs(os.path.join(self.root, sub), exist_ok=True)
        _write(os.path.join(self.root, "debian.sources"), sources(*machine_source_files(), release))
        status = os.path.join(self.root, "status")
        open(status, "a", encoding="ascii").close()
        self.config = os.path.join(self.root, "apt.conf")
        lines = [
            f'APT::Architecture "{arch}";', f'APT::Architectures {{ "{arch}"; }};',
            f'Dir::State "{self.root}";', f'Dir::State::Lists "{self.root}/lists";',
            f'Dir::State::status "{status}";', f'Dir::Cache "{self.root}/cache";',
            'Dir::Etc::sourcelist "/dev/null";', f'Dir::Etc::sourceparts "{self.root}";',
            f'Dir::Etc::parts "{self.root}/parts";', f'Dir::Etc::preferencesparts "{self.root}/preferences.d";',
            'Acquire::Languages "none";', 'Acquire::IndexTargets::deb::Contents-deb::DefaultEnabled "false";',
        ]
        lines += machine_settings()
        if os.geteuid() == 0:
            # apt's download user cannot write into root's cache.
            lines.append('APT::Sandbox::User "root";')
        _write(self.config, "\n".join(lines) + "\n")

    def __call__(self, *args, cwd=None):
        done = subprocess.run(list(args), env=c_locale.environment(APT_CONFIG=self.config), cwd=cwd,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=FETCH_LIMIT, check=False)
        if done.returncode != 0:
            raise RuntimeError(f"{' '.join(args)} failed with status {done.returncode}:\n{done.stdout}")
        return done.stdout

    def update(self):
        stamp = os.path.join(self.root, "updated")
        if os.path.exists(stamp) and time.time() - os.path.getmtime(stamp) < INDEX_AGE:
            return
        out = self("apt-get", "update")
        # apt warns but succeeds when a release file cannot be checked.
        if re.search(r"^(W|E): ", out, re.M):
            raise RuntimeError(f"apt-get update for {self.arch} of Debian {self.release}:\n{out}")
        open(stamp, "w", encoding="ascii").close()
        os.utime(stamp)

    def record(self, package):
        """The index's fields of the package's candidate version."""
        out = self("apt-cache", "show", "--no-all-versions", f"{package}:{self.arch}")
        return dict(re.findall(r"^([\w-]+): (.*)$", out, re.M))


def _write(path, text):
    """Writes the file whole at once: another build's apt may be reading it."""
    with tempfile.NamedTemporaryFile("w", encoding="utf-8", dir=os.path.dirname(path), delete=False) as f:
        f.write(text)
    os.replace(f.name, path)


def fetch(name):
    """The kernel image of MACHINES[name] and its package's version:
    downloaded and unpacked into the cache the first time, and checked
    against the signed index every time."""
    machine = MACHINES[name]
    apt = Apt(machine.release, machine.arch)
    with open(os.path.join(apt.root, "lock"), "w", encoding="ascii") as lock:
        # Builds tested side by side share a kernel (arm64 boots three builds).
        fcntl.flock(lock, fcntl.LOCK_EX)
        apt.update()
        meta = apt.record(f"linux-image-{machine.series}{machine.flavour}")
        depends = re.match(r"(linux-image-[^ ,]+) \(= ([^)]+)\)", meta["Depends"])
        if not depends:
            raise RuntimeError(f"the metapackage names no kernel: Depends: {meta['Depends']}")
        package, version = depends.groups()
        record = apt.record(package)
        if record.get("Version") != version:
            raise RuntimeError(f"{package}: the index has {record.get('Version')}, the metapackage wants {version}")
        deb = os.path.join(apt.root, os.path.basename(record["Filename"]))
        if not os.path.exists(deb) or _sha256(deb) != record["SHA256"]:
            with contextlib.suppress(FileNotFoundError):
                os.remove(deb)
            apt("apt-get", "download", f"{package}:{machine.arch}={version}", cwd=apt.root)
        if _sha256(deb) != record["SHA256"]:
            raise RuntimeError(f"{deb} does not have the SHA256 that Debian's index gives it")
        unpacked = os.path.join(apt.root, "boot", f"{package}_{version}")
        images = glob.glob(os.path.join(unpacked, "boot", "vmlinu[xz]-*"))
        if not images:
            shutil.rmtree(unpacked, ignore_errors=True)
            partial = unpacked + ".partial"
            shutil.rmtree(partial, ignore_errors=True)
            os.makedirs(partial)
            # The image alone: the modules, most of the package, are not needed.
            tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE)
            subprocess.run(["tar", "-x", "-C", partial, "--wildcards", "./boot/vmlinu[xz]-*"],
                           stdin=tar.stdout, check=True, timeout=FETCH_LIMIT)
            tar.stdout.close()
            if tar.wait(timeout=FETCH_LIMIT) != 0:
                raise RuntimeError(f"dpkg-deb --fsys-tarfile {deb} failed")
            os.rename(partial, unpacked)
            images = glob.glob(os.path.join(unpacked, "boot", "vmlinu[xz]-*"))
        if len(images) != 1:
            raise RuntimeError(f"{deb} holds {len(images)} kernel images, not one")
        return images[0], f"{package} {version}"


def _sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def initramfs(path, files):
    """A gzip initramfs at path of files {name in the guest: (bytes, mode)};
    /init is the first process."""
    with tempfile.TemporaryDirectory() as root:
        names = []
        for name, (data, mode) in sorted(files.items()):
            where = os.path.join(root, name)
            os.makedirs(os.path.dirname(where), exist_ok=True)
            with open(where, "wb") as f:
                f.write(data)
            os.chmod(where, mode)
        for folder, dirs, found in os.walk(root):
            names += [os.path.relpath(os.path.join(folder, n), root) for n in dirs + found]
        archive = subprocess.run(["cpio", "--quiet", "-o", "-H", "newc", "-R", "0:0"], cwd=root,
                                 input="\n".join(sorted(names)).encode() + b"\n",
                                 stdout=subprocess.PIPE, check=True, timeout=60, env=c_locale.environment())
    with gzip.open(path, "wb", compresslevel=1) as f:
        f.write(archive.stdout)


class Boot(collections.namedtuple("Boot", "console status timed_out")):
    """A finished boot: the console's text (line ends as \\n), qemu's status,
    and whether it outlasted its bound and was killed."""

    def lines(self, mark="ko: "):
        """The guest's own lines (init.c's), from their mark on: a firmware's
        screen control can come before it on the line."""
        return [line.partition(mark)[2] for line in self.console.splitlines() if mark in line]

    def last_lines(self, count=25):
        return "\n".join(self.console.splitlines()[-count:]) or "(none: the console showed nothing)"


def command(name, image, ramdisk, cpus=None):
    machine = MACHINES[name]
    return [machine.qemu, *machine.options, "-smp", str(cpus or machine.cpus), "-nographic",
            "-no-reboot", "-monitor", "none", "-serial", "stdio",
            "-kernel", image, "-initrd", ramdisk,
            "-append", f"console={machine.console} panic=-1 quiet {machine.arguments}".strip()]


def boot(argv, limit, last=b"ko: done"):
    """Runs qemu to its end or for `limit` seconds at most, when it is
    killed. The console is read as it comes; once it has shown the guest's
    last line, qemu has a moment to power off before it is killed (a malta
    machine with two processors can take half a minute to)."""
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    chunks, ended = [], threading.Event()

    def read():
        seen = b""
        for chunk in iter(lambda: proc.stdout.read1(4096), b""):
            chunks.append(chunk)
            seen = seen[-len(last):] + chunk
            if last in seen:
                ended.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    deadline = time.monotonic() + limit
    try:
        while proc.poll() is None and not ended.wait(0.1) and time.monotonic() < deadline:
            pass
        if ended.is_set():
            with contextlib.suppress(subprocess.TimeoutExpired):
                proc.wait(timeout=POWER_OFF)
        timed_out = proc.poll() is None and not ended.is_set()
    finally:
        proc.kill()
        proc.wait()
        reader.join(timeout=10)
        proc.stdout.close()
    console = b"".join(chunks).decode("utf-8", "replace")
    console = re.sub(r"\r+\n", "\n", console)
    return Boot(console, proc.returncode, timed_out)


def main(args=None):
    args = sys.argv[1:] if args is None else args
    if args[:1] == ["fetch"] and len(args) == 2:
        print(*fetch(args[1]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
