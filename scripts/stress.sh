#!/usr/bin/env bash
# The long stress run: every program of every target build many times while
# stress-ng keeps every core busy, thousands of times natively and a thousand
# times under an emulator (Wine, qemu-user, Node.js), several programs at
# once. Reports the runs, the mismatches and the slowest run of each; fails
# on any mismatch.
#   NATIVE_RUNS, EMULATED_RUNS  how many runs (default 10000 and 1000)
#   JOBS                        programs run at once (default: the cores)
#   BUILDS                      the builds, by preset name (default: every
#                               target build)
source "$(dirname "$0")/common.sh"
source scripts/progress.sh  # common.sh has made the project the working folder
install_packages
NATIVE_RUNS=${NATIVE_RUNS:-10000}
EMULATED_RUNS=${EMULATED_RUNS:-1000}
JOBS=${JOBS:-$(nproc)}
if [ -n "${BUILDS:-}" ]; then
  read -ra builds <<<"$BUILDS"
else
  mapfile -t builds < <(presets targets)
fi
for preset in "${builds[@]}"; do
  build_preset "$preset" >/dev/null
done

logs=$(mktemp -d)
stress-ng --cpu 0 --timeout 7200 --quiet </dev/null >/dev/null &
load=$!
trap 'kill $load 2>/dev/null; for p in "${builds[@]}"; do wine_session "$p" stop; done; rm -rf "$logs"' EXIT
for preset in "${builds[@]}"; do wine_session "$preset" start; done

# One job a program: the load is the script's own, not each job's.
runs=()
for preset in "${builds[@]}"; do
  while IFS=$'\t' read -r name file kind _; do
    runs+=("$preset"$'\t'"$name"$'\t'"$file"$'\t'"$kind")
  done < <(programs "$preset")
done
began=$SECONDS
running() { jobs -rp | grep -cvx "$load" || true; }
summaries() { cat "$logs"/*.summary 2>/dev/null || true; }
# Programs done of all, the mismatches so far (each job's summary comes when
# it ends), time under load.
progress() {
  status_line "$(summaries | wc -l) of ${#runs[@]} programs done, $(
    summaries | awk '{for (i = 2; i < NF; i++) if ($(i+1) ~ /^mismatches/) s += $i} END {print s + 0}'
  ) mismatches, $((SECONDS - began)) s"
}
started=0
for run in "${runs[@]}"; do
  IFS=$'\t' read -r preset name file kind <<<"$run"
  count=$NATIVE_RUNS
  [ "$kind" = host ] || count=$EMULATED_RUNS
  while [ "$(running)" -ge "$JOBS" ]; do progress; sleep 1; done
  KO_MANIFEST="$PWD/build/$preset/deliverables.json" KO_PROGRAM="$file" KO_DELIVERABLE="$name" \
    KO_RUNS="$count" KO_LOAD=0 KO_SUMMARY="$logs/$started.summary" \
    "$PYTHON" tests/programs/stress.py >"$logs/$started.log" 2>&1 &
  started=$((started + 1))
done
while [ "$(running)" -gt 0 ]; do progress; sleep 1; done
status_clear
echo "== $started programs, $((SECONDS - began)) s under load"
failed=0
for i in $(seq 0 $((started - 1))); do
  if [ -s "$logs/$i.summary" ]; then cat "$logs/$i.summary"; else failed=1; cat "$logs/$i.log"; fi
  grep -q ' 0 mismatches' "$logs/$i.summary" 2>/dev/null || { failed=1; grep '^  ' "$logs/$i.log" || true; }
done
exit "$failed"
