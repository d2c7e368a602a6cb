#!/usr/bin/env bash
# Installs what is missing, builds every benchmark and has bench/run.py run
# them all and write bench/results/ (bench/README.md says what is there).
# BENCH_QUICK (a short run, written to build/bench-quick/) and BENCH_BUDGET
# (seconds for more rounds): see bench/run.py.
# Everything runs on the cores the script was given (taskset -c ...): the
# builds take as many jobs, and pinned threads go to those cores alone.
source "$(dirname "$0")/common.sh"
BENCH_PACKAGES=(libbenchmark-dev python3-matplotlib)
PACKAGES+=("${BENCH_PACKAGES[@]}")
install_packages

# The main dist builds (their programs are timed whole, each against the
# do-nothing and raw-calls programs the build makes like it, and the layer in
# the builds bench/run.py names), and the instruction counts' builds.
mapfile -t dist_builds < <(presets main)
for preset in "${dist_builds[@]}"; do
  build_preset "$preset" --parallel "$(nproc)"
done
for preset in $("$PYTHON" bench/run.py --instruction-builds); do
  build_preset "$preset" --target bench-instructions --parallel "$(nproc)"
done
# One Wine server per build for the whole run, as in the tests; ended when
# the script ends. A server left from an earlier session would refuse the new one.
for preset in "${dist_builds[@]}"; do
  wine_session "$preset" stop
  wine_session "$preset" start 3600
done
trap 'for preset in "${dist_builds[@]}"; do wine_session "$preset" stop; done' EXIT

# Every program the dist builds deliver, each line led by its build.
"$PYTHON" bench/run.py <(builds_programs "${dist_builds[@]}")
