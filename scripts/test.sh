#!/usr/bin/env bash
# Installs what is missing, then builds and tests every build, a few at once.
# Then it makes the release from those builds and one clean copy of the
# sources (tests/programs/test_release.py) and under reprotest
# (test_release_variations.py). Then it prints the table of targets: each
# build's target, how it runs, its thread value width as its contract tests
# report it, its tests and skips. It ends with each step's time and the
# slowest tests (harness/times.py). It fails too when a process it started
# (a Wine server, a program) is still running at its end.
#   JOBS  builds at once (default: a quarter of the cores, at least 2); each
#         build's log shows when it ends, whole
source "$(dirname "$0")/common.sh"
install_packages
# Every process started from here on inherits the mark, which finds those
# still running at the end.
export KO_TEST_COMMAND="$$-$(date +%s%N)"
JOBS=${JOBS:-$(($(nproc) / 4 > 2 ? $(nproc) / 4 : 2))}
mapfile -t builds < <(presets all)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

began=$SECONDS
failed=()
# Each step's name, seconds and build folder, for times.py.
steps=$logs/steps.tsv
# finish: waits for one build to end, then shows its log and its outcome.
finish() {
  local pid status=0 preset
  wait -n -p pid || status=$?
  preset=${running[$pid]}
  unset "running[$pid]"
  cat "$logs/$preset.log"
  printf '%s\t%s\t%s\n' "$preset" $((SECONDS - started[$preset])) "build/$preset" >>"$steps"
  if [ "$status" -eq 0 ]; then
    echo "=== $preset: passed ($((SECONDS - began)) s so far)"
  else
    echo "=== $preset: FAILED with status $status ($((SECONDS - began)) s so far)"
    failed+=("$preset")
  fi
}
declare -A running=() started=()
for preset in "${builds[@]}"; do
  [ ${#running[@]} -lt "$JOBS" ] || finish
  echo "=== $preset: started"
  started[$preset]=$SECONDS
  cmake --workflow --preset "$preset" >"$logs/$preset.log" 2>&1 &
  running[$!]=$preset
done
while [ ${#running[@]} -gt 0 ]; do finish; done

# The release, once, from the dist builds just made and a clean copy; then
# under reprotest, from clean copies.
echo "=== release: started"
mapfile -t dist < <(presets dist)
release_began=$SECONDS status=0
for test in test_release test_release_variations; do
  KO_SOURCE=$PWD KO_MANIFEST="build/${dist[0]}/deliverables.json" \
    "$PYTHON" "tests/programs/$test.py" >>"$logs/release.log" 2>&1 || status=$?
done
cat "$logs/release.log"
printf 'release\t%s\t\n' $((SECONDS - release_began)) >>"$steps"
if [ "$status" -eq 0 ]; then
  echo "=== release: passed in $((SECONDS - release_began)) s"
else
  echo "=== release: FAILED with status $status in $((SECONDS - release_began)) s"
  failed+=(release)
fi

echo "=== targets"
mapfile -t targets < <(presets targets)
python3 -m harness.targets "${targets[@]/#/build/}"

left=0
python3 -m harness.leftovers "KO_TEST_COMMAND=$KO_TEST_COMMAND" || left=$?
echo "=== times"
python3 -m harness.times "$steps"
echo "=== ${#builds[@]} builds in $((SECONDS - began)) s, ${#failed[@]} failed${failed[*]:+: ${failed[*]}}"
[ ${#failed[@]} -eq 0 ] && [ "$left" -eq 0 ]
