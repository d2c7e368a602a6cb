#!/usr/bin/env bash
# Installs what is missing, builds the Windows deliverables into dist/windows/
# and packs them into dist/<project>-<version>-windows.zip.
source "$(dirname "$0")/common.sh"
install_packages
manifests=()
for preset in "${ZIP_PRESETS[@]}"; do
  build_preset "$preset" --target dist
  manifests+=("build/$preset/deliverables.json")
done
python3 scripts/pack_zip.py "${manifests[@]}"
