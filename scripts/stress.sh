#!/usr/bin/env bash
# The long stress run: builds every program of every target build and starts
# their Wine sessions. Then harness/stress_run.py runs each program many
# times while stress-ng keeps every core busy. That is thousands of times
# natively and a thousand times under an emulator (Wine, qemu-user, Node.js),
# several programs at once. Reports the runs, the mismatches and the slowest
# run of each. Fails on any mismatch.
#   NATIVE_RUNS, EMULATED_RUNS  how many runs (default 10000 and 1000)
#   JOBS                        programs run at once (default: the cores)
#   BUILDS                      the builds, by preset name (default: every
#                               target build)
source "$(dirname "$0")/common.sh"
install_packages
if [ -n "${BUILDS:-}" ]; then
  read -ra builds <<<"$BUILDS"
else
  mapfile -t builds < <(presets targets)
fi
for preset in "${builds[@]}"; do
  build_preset "$preset" >/dev/null
done
trap 'for p in "${builds[@]}"; do wine_session "$p" stop; done' EXIT
for preset in "${builds[@]}"; do wine_session "$preset" start; done

# Every program the builds deliver, read from their manifests.
manifests=()
for preset in "${builds[@]}"; do manifests+=("build/$preset/deliverables.json"); done
"$PYTHON" -m harness.stress_run "${manifests[@]}"
