# Shared by the project's scripts: the packages the build needs, the builds
# (harness/presets.py reads them from CMakePresets.json) and what a build delivers
# (its manifest, build/<preset>/deliverables.json).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# The harness package (harness/) is found from here, as in every test.
export PYTHONPATH="$PWD${PYTHONPATH:+:$PYTHONPATH}"

# Debian 12 packages that configuring and building the dist builds needs;
# i386 is for Wine's 32-bit half, whose i386 libc also runs the i386 Linux
# build natively.
PACKAGES=(
  cmake ninja-build g++ python3
  gcc-mingw-w64-i686 g++-mingw-w64-i686 gcc-mingw-w64-x86-64 g++-mingw-w64-x86-64
  wine wine32:i386 wine64
  googletest libbenchmark-dev
  clang lld llvm
  cppcheck clang-tidy
)
# What the tests need beside them. The other builds' cross compilers (and
# qemu-user) follow from the presets. locales: the release test makes a
# locale of another language from its sources. python3-yaml reads the CI
# workflow. python3-matplotlib draws the benchmarks' plots. reprotest and the
# rest: the release built twice, varied. sudo runs one build as another user.
# The page's engines: Chromium and Firefox
# ESR (driven by puppeteer-core, from npm), WebKitGTK's driver (driven by
# Selenium) and the display it needs.
TEST_PACKAGES=(
  python3-pexpect python3-pefile python3-pyelftools python3-seccomp python3-yaml python3-matplotlib
  stress-ng valgrind locales
  chromium firefox-esr webkit2gtk-driver xvfb python3-selenium
  reprotest diffoscope-minimal disorderfs faketime sudo
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# install_packages [dist|main|BUILD]: installs what is missing for every build
# and its tests, or only for the builds of that part (harness/presets.py says which),
# or for one build and its tests (a CI job's). The package manager's output
# goes to a log, shown in part if it fails.
install_packages() {
  local wanted=("${PACKAGES[@]}") missing=() log=build/packages.log tests=yes
  case "${1:-all}" in
    dist | main) tests="" ;;
    *) wanted+=("${TEST_PACKAGES[@]}") ;;
  esac
  # The builds' own packages are read from the presets, by Python; without
  # Python, it comes first, alone.
  if command -v python3 >/dev/null; then
    mapfile -t -O ${#wanted[@]} wanted < <(python3 -m harness.presets packages "${1:-all}")
  else
    wanted=(python3) tests=""
  fi
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  # npm comes with a Node.js that is not Debian's; Debian's own is a package.
  if [ -n "$tests" ] && ! command -v npm >/dev/null; then missing+=(npm); fi
  if [ ${#missing[@]} -gt 0 ]; then
    mkdir -p build
    echo "Installing ${#missing[@]} packages (log: $log): ${missing[*]}"
    if ! {
      { dpkg --print-foreign-architectures | grep -qx i386 || as_root dpkg --add-architecture i386; } &&
        as_root apt-get update &&
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
    } >"$log" 2>&1; then
      tail -n 20 "$log"
      echo "Installing packages failed; the whole log is $log"
      return 1
    fi
    # Without Python, only Python was wanted: now the rest.
    if [ "${wanted[*]}" = python3 ]; then
      install_packages "$@"
      return
    fi
  fi
  [ -z "$tests" ] || install_node_packages
}

# install_node_packages: the tests' npm packages, at the versions of each
# package-lock.json: the workflow's linter (tests/scripts) and the page's
# drivers (tests/programs). No install script runs, so none fetches a
# browser; the engines are Debian's.
install_node_packages() {
  local log=build/npm.log folder
  mkdir -p build
  for folder in tests/scripts tests/programs; do
    if ! PUPPETEER_SKIP_DOWNLOAD=1 npm ci --prefix "$folder" --ignore-scripts --no-audit --no-fund \
      >"$log" 2>&1; then
      tail -n 20 "$log"
      echo "Installing the npm packages of $folder failed; the whole log is $log"
      return 1
    fi
  done
}

# The Python the tests run with: Debian's, whose python3-pexpect is installed
# above, where there is one.
PYTHON=$(command -v /usr/bin/python3 || command -v python3 || echo python3)

# presets all|targets|dist|main: the builds that play that part, one a line.
presets() {
  python3 -m harness.presets "$1"
}

# build_preset PRESET [BUILD-ARGS...]: configure quietly, then build.
build_preset() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" "${@:2}"
}

# programs PRESET: a line per program the build delivers, with these fields,
# tab-separated:
# - its deliverable name;
# - its file (the copy in the dist folder, where the build writes one);
# - how it runs (host, qemu, wine or node);
# - then the words that run it here.
programs() {
  python3 -m harness.target programs "build/$1/deliverables.json"
}

# builds_programs PRESET...: what `programs` prints for each build, each line
# led by the build.
builds_programs() {
  local preset
  for preset in "$@"; do
    programs "$preset" | sed "s|^|$preset\t|"
  done
}

# wine_session PRESET start [SECONDS] | stop: one Wine server for a build's
# runs, as in the tests, kept up through SECONDS with no program (default:
# the wrapper's); nothing for a build whose programs do not run under Wine.
wine_session() {
  local wrapper="build/$1/wine-run"
  [ -x "$wrapper" ] || return 0
  if [ "$2" = start ]; then "$wrapper" --server ${3:+"$3"}; else "$wrapper" --stop; fi
}
