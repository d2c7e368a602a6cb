#!/usr/bin/env bash
# Installs what is missing, builds every benchmark, runs them all and writes
# bench/results/: samples.tsv (every sample), machine.txt (the machine and the
# settings), instructions.tsv, and from them results.md, growth.png and
# ratios.png. bench/README.md says what each figure means.
# BENCH_QUICK=1 makes a short run, to try the script; its figures mean little.
# BENCH_BUDGET: seconds for more rounds of the figures not yet resolved
# (default 600, 30 with BENCH_QUICK=1).
source "$(dirname "$0")/common.sh"
source scripts/progress.sh  # common.sh has made the project the working folder
BENCH_PACKAGES=(libbenchmark-dev hyperfine gnuplot-nox)
PACKAGES+=("${BENCH_PACKAGES[@]}")
install_packages

if [ "${BENCH_QUICK:-0}" = 1 ]; then
  REPETITIONS=3 MIN_TIME=0.01 ROUNDS=3 TARGET_MS=2 BLOCKS=2 RUNS=5 WINE_RUNS=3 MORE=3
  CALLS=1000 BUDGET=${BENCH_BUDGET:-30}
else
  REPETITIONS=30 MIN_TIME=0.1 ROUNDS=21 TARGET_MS=20 BLOCKS=10 RUNS=100 WINE_RUNS=10 MORE=10
  CALLS=10000 BUDGET=${BENCH_BUDGET:-600}
fi

results=bench/results
samples=$results/samples.tsv
rm -rf "$results"
mkdir -p "$results"
work=$(mktemp -d)

# Every build that delivers (their programs are timed whole); the layer is
# timed in the host build and under Wine in the 32-bit MinGW build, and the
# i386 build serves the instruction counts alone.
mapfile -t dist_builds < <(presets dist)
for preset in "${dist_builds[@]}"; do
  build_preset "$preset" --parallel "$(nproc)"
done
build_preset linux-i386 --target bench-instructions --parallel "$(nproc)"
native=build/linux-x64
win=build/win32
wine_run=$win/wine-run
# One Wine server per build for the whole run, as in the tests; ended when
# the script ends. A server left from an earlier session would refuse the new one.
for preset in "${dist_builds[@]}"; do
  wine_session "$preset" stop
  wine_session "$preset" start 3600
done
trap 'for preset in "${dist_builds[@]}"; do wine_session "$preset" stop; done; rm -rf "$work"' EXIT

# --- progress: runs done of the total, what runs now, time since the start ---
START=$(date +%s) DONE=0 TOTAL=0
elapsed() { local s=$(($(date +%s) - START)); printf '%d:%02d' $((s / 60)) $((s % 60)); }
# step WHAT: one more run done; WHAT is running now.
step() {
  DONE=$((DONE + 1))
  status_line "progress: $DONE of $TOTAL runs, $(elapsed) elapsed, now $1"
}
phase() {
  status_clear
  echo "== $* ($(elapsed))"
}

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
  echo "packages:   $(dpkg-query -W -f='${Package} ${Version}, ' libbenchmark-dev hyperfine mingw-w64-i686-dev valgrind | sed 's/, $//')"
  echo "load:       $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) at the start"
  # report.py reads the "rounds" lines: rounds beyond these are more rounds.
  echo "rounds native: $REPETITIONS"
  echo "rounds wine: $ROUNDS"
  echo "rounds whole: $BLOCKS"
  echo "native:     Google Benchmark; in each round every group (the layer and its baselines for one operation and size) runs twice, threads pinned and free, in a random order, the groups in a random order and the cases of a group back to back in a random order, each case for at least ${MIN_TIME} s of wall time"
  echo "wine:       the Windows harness, every case sized to ${TARGET_MS} ms per sample; in each round every group runs pinned and free, the groups in a new order and the cases of a group back to back, starting from a different one each round"
  echo "whole:      hyperfine, blocks of $RUNS runs natively or $WINE_RUNS under Wine for the program and for the do-nothing program, after warm-up runs"
  echo "more:       $MORE rounds (blocks) at a time of each group with a figure not resolved, pinned only, for up to $BUDGET s"
} >"$results/machine.txt"
cat "$results/machine.txt"
printf 'round\tgroup\tcase\tparameter\tvalue\n' >"$samples"

phase "instruction counts, $CALLS calls each, under callgrind"
for build in linux-x64 linux-i386; do
  python3 bench/instructions.py "build/$build/bench/bench-instructions" "$build" \
    --calls "$CALLS" --out "$results/instructions.tsv" ||
    echo "instructions: a count differs beyond what the layer may add, above"
done

# --- native: one group is the layer and its baselines for one operation and size ---
declare -A NATIVE_FILTER=(
  ["lock 1"]='^lock_[a-z]+/real_time/threads:1$' ["lock 2"]='^lock_[a-z]+/real_time/threads:2$'
  ["lock 4"]='^lock_[a-z]+/real_time/threads:4$' ["create 1"]='^create_' ["yield 0"]='^yield_'
  ["growth 4"]='^growth_[a-z]+/4/' ["growth 16"]='^growth_[a-z]+/16/'
  ["growth 64"]='^growth_[a-z]+/64/' ["growth 256"]='^growth_[a-z]+/256/'
  ["growth 1024"]='^growth_[a-z]+/1024/'
)
mkdir -p "$work/native"
# native_round ROUND PIN GROUP: one group's cases, back to back in a random order.
native_round() {
  local pin=free
  [ "$2" = 1 ] && pin=pinned
  step "native round $1: $3, $pin"
  $native/bench/bench-native --pin="$2" --benchmark_filter="${NATIVE_FILTER[$3]}" \
    --benchmark_enable_random_interleaving=true --benchmark_min_time="$MIN_TIME" \
    --benchmark_out="$work/native/$1-$pin-${3// /_}.json" --benchmark_out_format=json \
    >/dev/null 2>&1
}
native_samples() {
  python3 bench/samples.py benchmark "$work/native" >>"$samples"
  rm -f "$work/native"/*
}

# harness NAME EXE ARGS...: the Windows harness EXE with its ARGS (rounds
# target-ms name first-round pinning [group param]); its samples go to the
# samples file, each round it ends counts as a run.
harness() {
  local name=$1 exe=$2 line
  while IFS= read -r line; do
    line=${line%$'\r'}
    case $line in
      round*) step "$name round ${line#round }" ;;
      *) echo "$line"; [[ $line == FAILED* ]] && exit 1 ;;
    esac
  done < <("$wine_run" "$exe" "${@:3}" 2>&1 >"$work/harness.tsv")
  tr -d '\r' <"$work/harness.tsv" >>"$samples"
}
declare -A HARNESS=([wine-posix]=$win/bench/bench-posix-win.exe [wine-win32]=$win/bench/bench-win32.exe)

# Whole programs: every program the dist builds deliver, timed against the
# do-nothing program of its own build, through the build's runner.
whole_runs=()  # "name|runs|do-nothing|program"
for preset in "${dist_builds[@]}"; do
  while IFS=$'\t' read -r name file kind runner; do
    nothing=build/$preset/bench/bench-nothing
    [ "$kind" = wine ] && nothing=$nothing.exe
    count=$RUNS
    [ "$kind" = host ] || count=$WINE_RUNS
    whole_runs+=("$preset/$(basename "$file")|$count|${runner:+$runner }$nothing|${runner:+$runner }$file")
  done < <(programs "$preset")
done
# whole_block ENTRY BLOCK: one hyperfine block, alternating which goes first.
whole_block() {
  local name runs nothing program
  IFS='|' read -r name runs nothing program <<<"$1"
  step "whole program $name, block $2"
  local first=$nothing second=$program
  if [ $(($2 % 2)) = 0 ]; then first=$program second=$nothing; fi
  # A run that fails is kept and counted by the report, not fatal here.
  # Its warnings about outliers would break the progress line; its errors show.
  hyperfine -N -i --style none --warmup 3 --runs "$runs" \
    --export-json "$work/whole.json" "$first" "$second" >/dev/null 2>"$work/hyperfine.err" ||
    { cat "$work/hyperfine.err"; exit 1; }
  python3 bench/samples.py hyperfine "$2" "$name" "$work/whole.json" >>"$samples"
}
whole_entry() {
  local entry
  for entry in "${whole_runs[@]}"; do
    [ "${entry%%|*}" = "$1" ] && echo "$entry"
  done
}
TOTAL=$((REPETITIONS * ${#NATIVE_FILTER[@]} * 2 + 2 * ROUNDS + BLOCKS * ${#whole_runs[@]}))

phase "native benchmarks, $REPETITIONS rounds"
for round in $(seq 1 "$REPETITIONS"); do
  for group in $(printf '%s\n' "${!NATIVE_FILTER[@]}" | tr ' ' '_' | shuf); do
    for pin in $(shuf -e 1 0); do
      native_round "$round" "$pin" "${group/_/ }"
    done
  done
done
native_samples

phase "Windows harness under Wine, $ROUNDS rounds"
for name in wine-posix wine-win32; do
  harness "$name" "${HARNESS[$name]}" "$ROUNDS" "$TARGET_MS" "$name" 1 both
done

phase "whole programs, $BLOCKS blocks"
for entry in "${whole_runs[@]}"; do
  for block in $(seq 1 "$BLOCKS"); do
    whole_block "$entry" "$block"
  done
done

# More rounds of each group whose figures straddle their target, until every
# interval is resolved or narrower than the margin, or the budget is spent.
declare -A NEXT_ROUND
more_start=$(date +%s)
while :; do
  mapfile -t wanted < <(python3 bench/report.py --unresolved "$results")
  if [ ${#wanted[@]} = 0 ]; then
    ended="every figure resolved or its interval narrower than the margin"
    break
  fi
  if [ $(($(date +%s) - more_start)) -ge "$BUDGET" ]; then
    ended="the budget of $BUDGET s was spent, ${#wanted[@]} groups still wanted more"
    break
  fi
  phase "more rounds: ${wanted[*]}"
  TOTAL=$((TOTAL + MORE * ${#wanted[@]}))
  for w in "${wanted[@]}"; do
    group=${w%% *} param=${w#* } source=${group%%.*}
    [ "$source" = whole ] && source=whole-$param
    first=${NEXT_ROUND[$source]:-}
    if [ -z "$first" ]; then
      case $source in
        native) first=$((REPETITIONS + 1)) ;;
        wine-*) first=$((ROUNDS + 1)) ;;
        whole-*) first=$((BLOCKS + 1)) ;;
      esac
    fi
    case $group in
      native.*)
        for round in $(seq "$first" $((first + MORE - 1))); do
          native_round "$round" 1 "${group##*.} $param"
        done
        native_samples ;;
      wine-*) harness "$source" "${HARNESS[$source]}" "$MORE" "$TARGET_MS" "$source" "$first" \
        pinned "${group##*.}" "$param" ;;
      whole)
        for block in $(seq "$first" $((first + MORE - 1))); do
          whole_block "$(whole_entry "$param")" "$block"
        done ;;
    esac
    NEXT_ROUND[$source]=$((first + MORE))
    if [ $(($(date +%s) - more_start)) -ge "$BUDGET" ]; then break; fi
  done
done
phase "more rounds ended: $ended"

{
  echo "more ended: $ended, after $(($(date +%s) - more_start)) s"
  echo "load:       $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) at the end"
  echo "took:       $(elapsed) (min:s) from the first run to the last"
} >>"$results/machine.txt"
python3 bench/report.py "$results"
phase "written: $results/results.md, growth.png, ratios.png"
