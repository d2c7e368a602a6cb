#!/usr/bin/env bash
# The release: installs what is missing and builds every dist build's
# deliverables into dist/ (the Windows folders and one folder per Linux ABI).
# It packs each folder into dist/<project>-<version>-<folder>, a .zip for
# Windows and a .tar.gz for Linux, with dist/SHA256SUMS over them all
# (harness/pack.py). It names each build as it starts it. A release that
# fails names the step that failed. It leaves no archive and no SHA256SUMS
# in dist/, neither its own nor an earlier release's. So no dist/ looks
# like a whole release that is not one.
source "$(dirname "$0")/common.sh"
install_packages dist
remove_archives() {
  rm -f dist/SHA256SUMS dist/*.zip dist/*.tar.gz dist/*.part
}
step=""
failed() {
  [ -n "$step" ] || return 0
  remove_archives
  echo "== release FAILED at $step: dist/ holds no archive and no SHA256SUMS" >&2
}
trap failed EXIT
step="removing the earlier release's archives"
remove_archives
mapfile -t builds < <(presets dist)
manifests=()
for i in "${!builds[@]}"; do
  step="build ${builds[$i]}"
  echo "== release: build $((i + 1)) of ${#builds[@]}, ${builds[$i]}"
  build_preset "${builds[$i]}" --target dist
  manifests+=("build/${builds[$i]}/deliverables.json")
done
step="packing"
echo "== release: packing"
python3 -m harness.pack "${manifests[@]}"
step=""
