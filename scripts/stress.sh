#!/usr/bin/env bash
# The long stress run: every program of every target build many times while
# stress-ng keeps every core busy, thousands of times natively and a thousand
# times under an emulator (Wine, qemu-user). Reports the runs, the mismatches
# and the slowest run of each; fails on any mismatch.
#   NATIVE_RUNS, EMULATED_RUNS  how many runs (default 5000 and 1000)
source "$(dirname "$0")/common.sh"
install_packages
NATIVE_RUNS=${NATIVE_RUNS:-5000}
EMULATED_RUNS=${EMULATED_RUNS:-1000}
mapfile -t builds < <(presets targets)
for preset in "${builds[@]}"; do
  build_preset "$preset" >/dev/null
done

summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
failed=0
began=$SECONDS
for preset in "${builds[@]}"; do
  wine_session "$preset" start
  while IFS=$'\t' read -r name file kind _; do
    runs=$NATIVE_RUNS
    [ "$kind" = host ] || runs=$EMULATED_RUNS
    echo "== $name ($preset, $kind): $runs runs; $((SECONDS - began)) s so far"
    KO_MANIFEST="$PWD/build/$preset/deliverables.json" KO_PROGRAM="$file" KO_DELIVERABLE="$name" \
      KO_RUNS="$runs" KO_SUMMARY="$summary" python3 tests/programs/stress.py || failed=1
  done < <(programs "$preset")
  wine_session "$preset" stop
done
echo "== all runs, $((SECONDS - began)) s"
cat "$summary"
exit "$failed"
