#!/usr/bin/env bash
# Installs what is missing, then builds and tests every build, and lists each
# target with its thread value width, as its contract tests report it.
source "$(dirname "$0")/common.sh"
install_packages
for preset in $(presets all); do
  echo "=== $preset"
  cmake --workflow --preset "$preset"
done

echo "=== targets"
mapfile -t builds < <(presets targets)
for preset in "${builds[@]}"; do wine_session "$preset" start; done
python3 scripts/targets.py "${builds[@]/#/build/}"
for preset in "${builds[@]}"; do wine_session "$preset" stop; done
