# Shared by the project's scripts: the packages the build needs and the builds
# that the README's commands run.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# Debian 12 packages; i386 is for Wine's 32-bit half, whose i386 libc also
# runs the i386 Linux build natively.
PACKAGES=(
  cmake ninja-build g++ g++-i686-linux-gnu python3
  gcc-mingw-w64-i686 g++-mingw-w64-i686 gcc-mingw-w64-x86-64 g++-mingw-w64-x86-64
  wine wine32:i386 wine64
  googletest
  clang lld llvm
  libbenchmark-dev
  stress-ng valgrind cppcheck clang-tidy
)

# Every build the test command runs, each a workflow preset (configure, build, test).
TEST_PRESETS=(linux-x64 linux-i386 win32 linux-tsan win32-clang win64)
TEST_PRESETS+=(linux-asan linux-valgrind)
# One build per target, for the table of thread value widths.
TARGET_PRESETS=(linux-x64 linux-i386 win32 win64)
# The builds that make the deliverables in dist/.
DIST_PRESETS=(linux-x64 win32 win32-clang)
# The builds that fill dist/windows/, which scripts/zip.sh packs.
ZIP_PRESETS=(win32 win32-clang)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  dpkg --print-foreign-architectures | grep -qx i386 || as_root dpkg --add-architecture i386
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# build_preset PRESET [BUILD-ARGS...]: configure quietly, then build.
build_preset() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" "${@:2}"
}
