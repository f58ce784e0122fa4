#!/usr/bin/env bash
# Builds the module and the tool for the build machine and for armhf, then
# asks each build's module who it is.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

for preset in host armhf; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done

echo "--- host"
build/host/tqser info
echo "--- armhf (under qemu-arm)"
qemu-arm -L /usr/arm-linux-gnueabihf build/armhf/tqser info
