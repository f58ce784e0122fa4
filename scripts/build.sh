#!/usr/bin/env bash
# Builds the module and the tool, then asks each build's module who it is.
#   scripts/build.sh         for the build machine and for armhf
#   scripts/build.sh host    for the build machine alone (no cross compiler, no emulator)
#   scripts/build.sh armhf   for armhf alone
# Jobs: the machine's cores, or TQSER_JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(host armhf)
needs=(host)
for preset in "${presets[@]}"; do
  case "$preset" in
    host) ;;
    armhf) needs+=(armhf) ;;
    *) echo "build.sh: unknown build '$preset' (host or armhf)" >&2; exit 2 ;;
  esac
done
scripts/deps.sh "${needs[@]}"

jobs=${TQSER_JOBS:-$(nproc)}
for preset in "${presets[@]}"; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" --target tqSer tqser
done

for preset in "${presets[@]}"; do
  case "$preset" in
    host)  echo "--- host"; build/host/tqser info ;;
    armhf) echo "--- armhf (under qemu-arm)"; qemu-arm -L /usr/arm-linux-gnueabihf build/armhf/tqser info ;;
  esac
done
