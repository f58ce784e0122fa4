#!/usr/bin/env bash
# The armhf build on an emulated ARM board: Debian's armhf kernel with real
# 8250 UARTs (ttyS0, ttyS1) and an FTDI converter on ftdi_sio (ttyUSB0),
# whose far ends are the peers of tests/board/peer.py on the build machine.
# Runs the whole armhf suite there in two lanes, then the board tests.
#   scripts/board.sh
# Prints one line per test and ends with "board: N passed, N failed, N skipped";
# the exit status is non-zero when any failed. The kernel, busybox and the
# initramfs parts are cached under build/board; the console goes to
# build/board/out/console.log, each test's output to build/board/out/logs,
# the emulator's trace of the UARTs' and the converter's settings to
# build/board/out/trace.log.
set -uo pipefail
# depmod and modprobe live in the system's folders, not on a user's PATH.
export PATH=$PATH:/usr/sbin:/sbin
cd "$(dirname "$0")/.." || exit 1
src=$PWD
work=$src/build/board
jobs=${TQSER_JOBS:-$(nproc)}
limit=${TQSER_BOARD_SECONDS:-480} # the whole boot, suite and power-off

die() {
  echo "board.sh: $*" >&2
  echo "board: 0 passed, 1 failed, 0 skipped"
  exit 1
}

scripts/deps.sh host armhf test board || die "missing packages"

# The armhf build the board runs (built here when the section runs alone),
# configured again each time: a build configured before GoogleTest was
# installed has no tests until then.
cmake --preset armhf >/dev/null || die "armhf configure failed"
cmake --build --preset armhf -j "$jobs" >/dev/null || die "armhf build failed"

mkdir -p "$work"

# Debian's armhf kernel, busybox and a static bash (the completion's test
# runs it), fetched under an apt configuration of
# their own: the system's sources, but private lists and cache, and no
# foreign architecture added to the system.
fetch() {
  local apt=$work/apt
  mkdir -p "$apt/state/lists/partial" "$apt/cache/archives/partial" "$work/debs"
  : >"$apt/state/status"
  cat >"$apt/apt.conf" <<EOF
Dir::State "$apt/state";
Dir::State::status "$apt/state/status";
Dir::Cache "$apt/cache";
APT::Architecture "armhf";
APT::Architectures { "armhf"; };
APT::Sandbox::User "root";
EOF
  export APT_CONFIG=$apt/apt.conf
  apt-get update -qq || return 1
  # The metapackage names the current kernel package.
  local image
  image=$(apt-cache depends linux-image-armmp | sed -n 's/^ *Depends: \(linux-image-[0-9].*-armmp\)$/\1/p' | head -n 1)
  [ -n "$image" ] || return 1
  rm -rf "$work/debs" "$work/root" && mkdir -p "$work/debs" "$work/root"
  (cd "$work/debs" && apt-get download -qq linux-image-armmp "$image" busybox-static bash-static) || return 1
  unset APT_CONFIG
  for deb in "$work"/debs/*.deb; do
    dpkg-deb -x "$deb" "$work/root" || return 1
  done
  # The package ships no modules.dep.
  depmod -b "$work/root" "$(ls "$work/root/lib/modules")" || return 1
  touch "$work/fetched"
}
[ -f "$work/fetched" ] || fetch || die "fetching the armhf kernel and busybox failed"

kver=$(ls "$work/root/lib/modules")
kernel=$work/root/boot/vmlinuz-$kver

# The initramfs: busybox, bash, the ARM C and C++ runtime the tests link, the
# drivers that are modules in this kernel, and the board's /init.
initramfs() {
  local ir=$work/initramfs
  rm -rf "$ir" && mkdir -p "$ir"/{bin,sbin,usr/bin,usr/sbin,lib,etc,proc,sys,dev,tmp,run}
  cp "$work/root/bin/busybox" "$work/root/bin/bash-static" "$ir/bin/" || return 1
  ln -s busybox "$ir/bin/sh" && ln -s bash-static "$ir/bin/bash" || return 1
  cp -a /usr/arm-linux-gnueabihf/lib/*.so.* "$ir/lib/" || return 1
  rm -f "$ir"/lib/lib{asan,ubsan,gomp}.so*
  : >"$ir/modules"
  local module path
  for module in virtio_pci 9pnet_virtio 9p xhci_pci ftdi_sio; do
    modprobe -d "$work/root" -S "$kver" --show-depends "$module" | sed -n 's/^insmod \([^ ]*\).*/\1/p'
  done | awk '!seen[$0]++' | while read -r path; do
    mkdir -p "$ir/$(dirname "${path#"$work/root"}")"
    cp "$path" "$ir/${path#"$work/root"}"
    echo "${path#"$work/root"}" >>"$ir/modules"
  done
  printf 'root:x:0:0:root:/tmp:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' >"$ir/etc/passwd"
  printf 'root:x:0:\ndialout:x:20:\nnogroup:x:65534:\n' >"$ir/etc/group"
  printf '127.0.0.1\tlocalhost\n127.0.1.1\tboard\n' >"$ir/etc/hosts"
  printf 'passwd: files\ngroup: files\nhosts: files\nservices: files\nprotocols: files\n' >"$ir/etc/nsswitch.conf"
  cp /etc/services /etc/protocols "$ir/etc/" 2>/dev/null
  cp "$src/tests/board/init" "$ir/init" && chmod +x "$ir/init"
  (cd "$ir" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$work/initramfs.cpio"
}
initramfs || die "building the initramfs failed"

# The armhf suite as scripts the board runs (it has no CTest).
ctest --preset armhf --show-only=json-v1 >"$work/tests.json" || die "listing the armhf tests failed"
rm -rf "$work/plan" "$work/out" && mkdir -p "$work/out"
python3 tests/board/plan.py "$work/tests.json" "$work/plan" "$src" || die "planning the armhf tests failed"

# The emulator's sockets live in a short private directory (socket paths
# are limited to 108 bytes).
run=$(mktemp -d -t tqser-board.XXXXXX)
qemu_pid='' peer_pid=''
cleanup() {
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null
  [ -n "$qemu_pid" ] && kill -KILL "$qemu_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

start=$SECONDS
chardev() { echo "socket,id=$1,path=$run/$2,server=on,wait=off"; }
timeout -s KILL "$limit" qemu-system-arm -M virt,highmem=off -cpu cortex-a15 -m 1024 -smp 2 \
  -kernel "$kernel" -initrd "$work/initramfs.cpio" \
  -append "console=ttyAMA0 rdinit=/init quiet tqroot=$src" \
  -display none -serial stdio -monitor none -nic none -no-reboot \
  -qmp "unix:$run/qmp.sock,server=on,wait=off" \
  -trace enable=serial_update_parameters -trace 'enable=usb_serial_set_*' -D "$work/out/trace.log" \
  -chardev "$(chardev uart0 uart0.sock)" -device pci-serial,chardev=uart0,id=uart0dev \
  -chardev "$(chardev uart1 uart1.sock)" -device pci-serial,chardev=uart1 \
  -chardev "$(chardev usb usb.sock)" -device qemu-xhci -device usb-serial,chardev=usb,id=converter \
  -fsdev "local,id=tree,path=$src,security_model=none" -device virtio-9p-pci,fsdev=tree,mount_tag=tree \
  </dev/null >"$work/out/console.log" 2>&1 &
qemu_pid=$!
python3 tests/board/peer.py "$run" "$limit" "$work/out/trace.log" >"$work/out/peer.log" 2>&1 &
peer_pid=$!
wait "$qemu_pid"
status=$?
qemu_pid=
took=$((SECONDS - start))

# Each result as a line, and as failed a missing or empty list of tests or
# a listed test that never reported.
python3 tests/board/tally.py "$work/out" "$work/plan/list" build/armhf/tests/board_tests.txt >"$work/out/tally"
sed '$d' "$work/out/tally"
read -r passed failed skipped < <(sed -nE 's/^tally: ([0-9]+) passed, ([0-9]+) failed, ([0-9]+) skipped$/\1 \2 \3/p' "$work/out/tally")
[ -n "${skipped:-}" ] || { passed=0 failed=1 skipped=0; echo "board.sh: the results could not be counted"; }
if ! grep -q '^board: done' "$work/out/console.log"; then
  echo "board.sh: the board did not finish (emulator status $status after ${took}s); its console:"
  tail -n 40 "$work/out/console.log" | sed 's/^/  | /'
  failed=$((failed + 1))
fi
echo "board: the emulator ran ${took}s"
echo "board: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
