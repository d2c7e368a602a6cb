#!/usr/bin/env bash
# Installs what is missing, builds the main deliverables into dist/ (the host's
# static program and the Windows folders; scripts/release.sh makes them all) and
# runs each once.
source "$(dirname "$0")/common.sh"
install_packages main
mapfile -t builds < <(presets main)
for preset in "${builds[@]}"; do
  build_preset "$preset"
done

for preset in "${builds[@]}"; do
  wine_session "$preset" start
  # The runner's words split at tabs only: a word may be a path with spaces.
  while IFS=$'\t' read -ra words; do
    name=${words[0]} file=${words[1]}
    echo "== $name ($preset)"
    status=0
    "${words[@]:3}" "$file" </dev/null || status=$?
    echo "== exit status $status"
  done < <(programs "$preset")
  wine_session "$preset" stop
done
