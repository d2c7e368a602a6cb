#!/usr/bin/env bash
# Installs what is missing, then builds and tests every target.
source "$(dirname "$0")/common.sh"
install_packages
for preset in "${TEST_PRESETS[@]}"; do
  echo "=== $preset"
  cmake --workflow --preset "$preset"
done
