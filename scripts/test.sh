#!/usr/bin/env bash
# Installs what is missing, then builds and tests every target.
source "$(dirname "$0")/common.sh"
install_packages
for preset in "${TEST_PRESETS[@]}"; do
  echo "=== $preset"
  cmake --workflow --preset "$preset"
done

# Each target's thread value width, as its contract tests report it.
echo "=== thread value widths"
for preset in "${TARGET_PRESETS[@]}"; do
  runner=()
  if [ -x "build/$preset/wine-run" ]; then
    runner=("build/$preset/wine-run")
    "${runner[@]}" --server 60
  fi
  for test in build/"$preset"/tests/{,*/}*contract-test{,.exe}; do
    [ -f "$test" ] || continue
    width=$("${runner[@]}" "$test" --gtest_filter='*ThreadValue*' </dev/null | tr -d '\r' |
      grep '^thread value width:' || echo "no width reported")
    echo "$preset $(basename "$test"): $width"
  done
  [ ${#runner[@]} -eq 0 ] || "${runner[@]}" --stop
done
