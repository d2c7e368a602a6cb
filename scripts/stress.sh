#!/usr/bin/env bash
# The long stress run: every deliverable thousands of times natively and a
# thousand times under Wine while stress-ng keeps every core busy. Reports the
# runs, the mismatches and the slowest run of each; fails on any mismatch.
#   NATIVE_RUNS, WINE_RUNS  how many runs (default 5000 and 1000)
source "$(dirname "$0")/common.sh"
install_packages
NATIVE_RUNS=${NATIVE_RUNS:-5000}
WINE_RUNS=${WINE_RUNS:-1000}
for preset in linux-x64 linux-i386 win32 win32-clang; do
  build_preset "$preset" >/dev/null
done

# program | runner (empty: native) | runs
RUNS=(
  "build/linux-x64/thread-test-posix||$NATIVE_RUNS"
  "build/linux-i386/thread-test-posix||$NATIVE_RUNS"
  "build/win32/thread-test-posix.exe|build/win32/wine-run|$WINE_RUNS"
  "build/win32/thread-test-win32.exe|build/win32/wine-run|$WINE_RUNS"
  "build/win32/platform-probe.exe|build/win32/wine-run|$WINE_RUNS"
  "build/win32-clang/platform-probe-2.exe|build/win32-clang/wine-run|$WINE_RUNS"
)
# One Wine session per prefix for all its runs, as in the test suite.
for prefix in build/win32 build/win32-clang; do
  "$prefix/wine-run" --server 600
done
log=$(mktemp)
trap 'rm -f "$log"; build/win32/wine-run --stop; build/win32-clang/wine-run --stop' EXIT
failed=0
for row in "${RUNS[@]}"; do
  IFS='|' read -r program runner runs <<<"$row"
  echo "== $program"
  if KO_PROGRAM="$PWD/$program" KO_RUNNER="${runner:+$PWD/$runner}" KO_RUNS="$runs" \
      python3 tests/programs/stress.py >"$log" 2>&1; then
    grep -E ' runs, ' "$log"
  else
    failed=1
    cat "$log"
  fi
done
exit "$failed"
