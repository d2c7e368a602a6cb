#!/usr/bin/env bash
# Installs what is missing, then builds and tests every build, and lists each
# target's thread value width as its contract tests report it.
source "$(dirname "$0")/common.sh"
install_packages
for preset in $(presets all); do
  echo "=== $preset"
  cmake --workflow --preset "$preset"
done

echo "=== thread value widths"
for preset in $(presets targets); do
  wine_session "$preset" start
  python3 scripts/widths.py "build/$preset"
  wine_session "$preset" stop
done
