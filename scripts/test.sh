#!/usr/bin/env bash
# Installs what is missing, then builds and tests the build machine's build
# and the armhf build (its tests run under qemu-arm).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

for preset in host armhf; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
