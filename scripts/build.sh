#!/usr/bin/env bash
# Installs what is missing, builds every deliverable into dist/ and runs each once.
source "$(dirname "$0")/common.sh"
install_packages
for preset in "${DIST_PRESETS[@]}"; do
  build_preset "$preset"
done

run() {
  echo "== $*"
  local status=0
  "$@" </dev/null || status=$?
  echo "== exit status $status"
}
run dist/linux/thread-test-posix
wine_run=build/win32/wine-run
for exe in dist/windows/*.exe; do
  run "$wine_run" "$exe"
done
