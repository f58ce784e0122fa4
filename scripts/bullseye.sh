#!/usr/bin/env bash
# Today's armhf module and tool on Debian 11's userland (glibc 2.31, the C++
# runtime of GCC 10): the test suite is built by Debian 11's own cross
# compiler inside an amd64 bullseye root, linked against build/armhf's module
# and tool, and run under qemu-arm on the libraries of an armhf bullseye
# root; then the armhf `tqser demo` runs on those libraries.
#   scripts/bullseye.sh [roots|build|test|demo]...   (default: all four)
# `test` is `ctest --preset bullseye`; scripts/test.sh bullseye runs the
# same steps and counts them with the other sections. (`run` and `compile`
# are how the build calls the root's tools.) Needs root: debootstrap, chroot
# and a private mount namespace. The roots, their packages and the build
# stay under build/bullseye; a second run reuses them (delete the folder to
# start over).
#   TQSER_BULLSEYE_MIRROR   the Debian mirror (default http://deb.debian.org/debian)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
top=$repo/build/bullseye
amd64=$top/amd64 # builds: g++-arm-linux-gnueabihf (GCC 10), googletest (1.10)
armhf=$top/armhf # runs: libc6 2.31, libstdc++6 of GCC 10
suite=$top/suite # the preset bullseye's build
today=$repo/build/armhf
mirror=${TQSER_BULLSEYE_MIRROR:-http://deb.debian.org/debian}
jobs=${TQSER_JOBS:-$(nproc)}
triple=arm-linux-gnueabihf

# What the build reads from outside the root: the tree, and CMake's own
# modules (it compiles some of them to learn about the compiler).
shared_dirs() {
  echo "$repo"
  ls -d /usr/share/cmake-3.* 2>/dev/null || true
}

# Runs a command inside the amd64 root, in the caller's directory: the
# shared folders are bind-mounted at their own paths there (in a mount
# namespace of its own, gone with the command), so every path of the build
# means the same file inside the root and outside.
in_root() {
  # shellcheck disable=SC2016
  unshare -m sh -ec 'r=$1 dirs=$2 IFS="
"
    shift 2
    for d in $dirs; do mount --bind "$d" "$r$d"; done
    exec chroot "$r" /usr/bin/env -C "$PWD" "$@"' \
    sh "$amd64" "$(shared_dirs)" "$@"
}

# The compiler as CMake's toolchain calls it (build/bullseye/bin). Ninja
# reads the dependency file after each compile; the root's headers are named
# by their path outside, or every header would count as missing and every
# build would start over.
compile() {
  local depfile="" prev=""
  for arg in "$@"; do
    [ "$prev" = "-MF" ] && depfile=$arg
    prev=$arg
  done
  in_root "$@" || return
  if [ -n "$depfile" ] && [ -f "$depfile" ]; then
    sed -i -E "s#(^|[[:space:]])/usr/#\1$amd64/usr/#g" "$depfile"
  fi
}

# One debootstrap root, made once: `make_root DIR ARGS...`.
make_root() {
  local dir=$1
  shift
  [ -e "$dir/.tqser-root" ] && return 0
  rm -rf "$dir"
  mkdir -p "$top/debs"
  debootstrap --variant=minbase --cache-dir="$top/debs" "$@" bullseye "$dir" "$mirror"
  rm -f "$dir"/var/cache/apt/archives/*.deb # kept once, in the cache
  touch "$dir/.tqser-root"
}

roots() {
  [ "$(id -u)" -eq 0 ] || { echo "bullseye.sh: needs root (debootstrap, chroot, mount)" >&2; return 1; }
  "$repo/scripts/deps.sh" bullseye
  make_root "$amd64" --include=g++-$triple,googletest
  # Only the packages unpacked: no emulator is needed to configure them.
  make_root "$armhf" --arch=armhf --foreign
  # Only the libraries stay: under qemu-arm -L, any other file of the root
  # would stand in for the system's own (its /dev/ptmx, its /etc/hosts).
  find "$armhf" -mindepth 1 -maxdepth 1 ! -name usr ! -name lib ! -name .tqser-root -exec rm -rf {} +
  find "$armhf/usr" -mindepth 1 -maxdepth 1 ! -name lib -exec rm -rf {} +
  for dir in $(shared_dirs); do mkdir -p "$amd64$dir"; done
  mkdir -p "$top/bin"
  for tool in gcc g++; do
    printf '#!/bin/sh\nexec "%s" compile %s "$@"\n' "$repo/scripts/bullseye.sh" "$triple-$tool" >"$top/bin/$triple-$tool"
  done
  for tool in ar ranlib; do
    printf '#!/bin/sh\nexec "%s" run %s "$@"\n' "$repo/scripts/bullseye.sh" "$triple-$tool" >"$top/bin/$triple-$tool"
  done
  chmod +x "$top/bin"/*
  in_root "$triple-g++" --version | head -n 1
  qemu-arm -L "$armhf" "$armhf/lib/$triple/libc.so.6" | head -n 1
}

build() {
  # Today's module and tool: what the packages ship.
  [ -f "$today/build.ninja" ] || cmake --preset armhf
  cmake --build --preset armhf -j "$jobs" --target tqSer tqser
  [ -f "$suite/build.ninja" ] || cmake --preset bullseye
  cmake --build --preset bullseye -j "$jobs"
  # The suite's own module and tool (GCC 10's) give way to today's, where
  # the tests load and start them; the tests are linked again against
  # today's module when it changed.
  local changed=0
  for file in tqSer.so tqser; do
    cmp -s "$today/$file" "$suite/$file" && continue
    cp "$today/$file" "$suite/$file"
    changed=1
  done
  if [ "$changed" -eq 1 ]; then
    cmake --build --preset bullseye -j "$jobs"
  fi
  for file in tqSer.so tqser; do
    cmp "$today/$file" "$suite/$file"
  done
}

suite_tests() {
  ctest --preset bullseye -j "$jobs"
}

demo() {
  qemu-arm -L "$armhf" "$today/tqser" demo
  # Today's start-up shim on Debian 11's C library: the start file built
  # here passes no constructor runner, so only the shim's runs them there.
  cmake --build --preset armhf -j "$jobs" --target abi_libc_start
  (cd "$today/tests" && TQSER_START_CHECK=yes qemu-arm -L "$armhf" ./abi_libc_start start) ||
    { echo "bullseye.sh: today's start-up shim failed on Debian 11's C library (status $?)" >&2; return 1; }
}

# In a plain chroot / is no mount point and unshare cannot make it private:
# the script runs again in the root bound onto a folder of its own (in a
# mount namespace of its own; the bind is undone on the way out).
if [ "$(id -u)" -eq 0 ] && [ -z "${TQSER_SELF_BOUND:-}" ] && ! mountpoint -q /; then
  mkdir -p "$top/self"
  # shellcheck disable=SC2016
  exec unshare -m --propagation unchanged sh -c 'self=$1
    shift
    mount --rbind / "$self" || exit 1
    TQSER_SELF_BOUND=1 chroot "$self" /usr/bin/env -C "$PWD" "$@"
    status=$?
    umount -R "$self"
    exit $status' sh "$top/self" "$repo/scripts/bullseye.sh" "$@"
fi

case "${1:-}" in
  run) shift; in_root "$@"; exit ;;
  compile) shift; compile "$@"; exit ;;
esac

cd "$repo"
steps=("$@")
[ ${#steps[@]} -eq 0 ] && steps=(roots build test demo)
for s in "${steps[@]}"; do
  case "$s" in
    roots | build | demo) "$s" ;;
    test) suite_tests ;;
    *) echo "bullseye.sh: unknown step '$s' (roots, build, test or demo)" >&2; exit 2 ;;
  esac
done
