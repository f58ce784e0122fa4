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
  cmake --build --preset "$preset" --target package
  # The packages as a user meets them: linted, installed, used, removed.
  scripts/packages.sh "build/$preset"
done

# The whole suite again under AddressSanitizer and UBSan, then a short
# bounded pass of every fuzz target.
echo "=== asan"
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan
echo "=== fuzz"
scripts/fuzz.sh 20
