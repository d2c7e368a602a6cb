#!/usr/bin/env bash
# Installs what is missing, builds every benchmark, runs them all and writes
# bench/results/ (results.md, growth.png, the raw data and the machine).
# BENCH_QUICK=1 makes a short run, to try the script; its figures mean little.
source "$(dirname "$0")/common.sh"
BENCH_PACKAGES=(libbenchmark-dev hyperfine gnuplot-nox)
PACKAGES+=("${BENCH_PACKAGES[@]}")
install_packages

if [ "${BENCH_QUICK:-0}" = 1 ]; then
  REPETITIONS=3 MIN_TIME=0.01 ROUNDS=3 TARGET_MS=2 BLOCKS=2 RUNS=5 WINE_RUNS=3
else
  REPETITIONS=30 MIN_TIME=0.1 ROUNDS=21 TARGET_MS=20 BLOCKS=10 RUNS=100 WINE_RUNS=10
fi

results=bench/results
raw=$results/raw
rm -rf "$results"
mkdir -p "$raw/whole"

for preset in linux-x64 win32 win32-clang; do
  build_preset "$preset"
done
native=build/linux-x64
win=build/win32
wine_run=$win/wine-run
# One Wine server for the whole run, as in the tests; ended when the script ends.
"$wine_run" --server 600
trap '"$wine_run" --stop' EXIT

{
  echo "date:       $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "cpu:        $(lscpu | sed -n 's/^Model name: *//p' | head -1)"
  echo "cores:      $(nproc) online ($(lscpu | sed -n 's/^CPU(s): *//p') CPUs)"
  echo "memory:     $(free -h | awk '/^Mem:/ {print $2}')"
  echo "kernel:     $(uname -srm)"
  echo "os:         $(. /etc/os-release && echo "$PRETTY_NAME")"
  echo "wine:       $(wine --version)"
  echo "gcc:        $(g++ --version | head -1)"
  echo "mingw gcc:  $(i686-w64-mingw32-g++-posix --version | head -1)"
  echo "packages:   $(dpkg-query -W -f='${Package} ${Version}, ' libbenchmark-dev hyperfine mingw-w64-i686-dev | sed 's/, $//')"
  echo "load:       $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) at the start"
} >"$raw/machine.txt"
cat "$raw/machine.txt"

cat >"$raw/settings.txt" <<EOF
- Native: Google Benchmark, $REPETITIONS rounds; in each round every group (the layer and its baselines for one operation and size) runs once, the groups in a random order and the cases of a group back to back in a random order, each case for at least ${MIN_TIME} s of wall time.
- Wine: the Windows harness, every case sized to ${TARGET_MS} ms per sample, then $ROUNDS rounds; in each round the groups go in a new order and the cases of a group back to back, starting from a different one each round.
- Whole programs: hyperfine, $BLOCKS blocks per program, each of $RUNS runs natively or $WINE_RUNS under Wine for the program and for the do-nothing program, after warm-up runs.
EOF

# One group: the layer and its baselines for one operation and size, run back
# to back in a random order, so their ratios can be taken round by round.
native_groups=(
  '^lock_[a-z]+/real_time/threads:1$' '^lock_[a-z]+/real_time/threads:2$'
  '^lock_[a-z]+/real_time/threads:4$' '^create_' '^yield_'
  '^growth_[a-z]+/1/' '^growth_[a-z]+/4/' '^growth_[a-z]+/16/' '^growth_[a-z]+/64/'
  '^growth_[a-z]+/256/' '^growth_[a-z]+/1024/'
)
echo "== native benchmarks, $REPETITIONS rounds"
mkdir -p "$raw/native"
for round in $(seq 1 "$REPETITIONS"); do
  for group in $(seq 0 $((${#native_groups[@]} - 1)) | shuf); do
    $native/bench/bench-native --benchmark_filter="${native_groups[$group]}" \
      --benchmark_enable_random_interleaving=true --benchmark_min_time="$MIN_TIME" \
      --benchmark_out="$raw/native/$round-$group.json" --benchmark_out_format=json \
      >/dev/null 2>&1
  done
  echo -n "$round "
done
echo

echo "== Windows harness under Wine"
"$wine_run" $win/bench/bench-posix-win.exe "$ROUNDS" "$TARGET_MS" | tee "$raw/wine-posix.tsv"
"$wine_run" $win/bench/bench-win32.exe "$ROUNDS" "$TARGET_MS" | tee "$raw/wine-win32.tsv"

# whole LABEL RUNS NOTHING PROGRAM...: hyperfine blocks, alternating which goes first.
whole() {
  local label=$1 runs=$2 nothing=$3 program=$4
  mkdir -p "$raw/whole/$label"
  for block in $(seq 1 "$BLOCKS"); do
    local first=$nothing second=$program
    if [ $((block % 2)) = 0 ]; then first=$program second=$nothing; fi
    # A run that fails is kept and counted by the report, not fatal here.
    hyperfine -N -i --style basic --warmup 3 --runs "$runs" \
      --export-json "$raw/whole/$label/$block.json" "$first" "$second"
  done
}

echo "== whole programs"
: >"$raw/skipped.txt"
whole "native thread-test-posix" "$RUNS" "$native/bench/bench-nothing" "$native/thread-test-posix"
for exe in thread-test-posix thread-test-win32 platform-probe; do
  if [ -f "$win/$exe.exe" ]; then
    whole "Wine $exe.exe" "$WINE_RUNS" "$wine_run $win/bench/bench-nothing.exe" "$wine_run $win/$exe.exe"
  else
    echo "$exe.exe: not built by this tree" >>"$raw/skipped.txt"
  fi
done
clang=build/win32-clang
whole "Wine platform-probe-2.exe" "$WINE_RUNS" "$wine_run $clang/bench/bench-nothing.exe" "$wine_run $clang/platform-probe-2.exe"

echo "load:       $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) at the end" >>"$raw/machine.txt"
python3 bench/report.py "$raw" "$results"
echo "== written: $results/results.md, $results/growth.png"
