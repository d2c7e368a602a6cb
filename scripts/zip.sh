#!/usr/bin/env bash
# Installs what is missing, builds the deliverables into dist/ and packs each
# Windows dist folder into dist/<project>-<version>-<folder>.zip.
source "$(dirname "$0")/common.sh"
install_packages
manifests=()
for preset in $(presets dist); do
  build_preset "$preset" --target dist
  manifests+=("build/$preset/deliverables.json")
done
python3 scripts/pack_zip.py "${manifests[@]}"
