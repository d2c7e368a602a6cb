#!/usr/bin/env bash
# Installs what is missing, builds every deliverable into dist/ and runs each once.
source "$(dirname "$0")/common.sh"
install_packages dist
mapfile -t builds < <(presets dist)
for preset in "${builds[@]}"; do
  build_preset "$preset"
done

for preset in "${builds[@]}"; do
  wine_session "$preset" start
  while IFS=$'\t' read -r name file kind runner; do
    echo "== $name ($preset)"
    status=0
    # shellcheck disable=SC2086  # the runner's words
    $runner "$file" </dev/null || status=$?
    echo "== exit status $status"
  done < <(programs "$preset")
  wine_session "$preset" stop
done
