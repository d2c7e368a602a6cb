#!/usr/bin/env bash
# The release: installs what is missing, builds every dist build's
# deliverables into dist/ (the Windows folders and one folder per Linux ABI)
# and packs each folder into dist/<project>-<version>-<folder>, a .zip for
# Windows and a .tar.gz for Linux, with dist/SHA256SUMS over them all
# (scripts/pack.py).
source "$(dirname "$0")/common.sh"
install_packages dist
manifests=()
for preset in $(presets dist); do
  build_preset "$preset" --target dist
  manifests+=("build/$preset/deliverables.json")
done
python3 scripts/pack.py "${manifests[@]}"
