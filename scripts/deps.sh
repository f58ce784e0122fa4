#!/usr/bin/env bash
# Installs the Debian packages that a task needs, when they are missing.
#   scripts/deps.sh NEED...
# A NEED is one of the sets below or a package name. As root, the missing
# packages are installed; otherwise they are named together with the command
# that installs them, and the script exits 1.
set -euo pipefail

# One set per task; a script asks for the sets of what it does.
packages_of() {
  case "$1" in
    host)  echo cmake ninja-build gcc g++ esbuild node-xterm ;;      # build for the build machine; the page's xterm.js
    armhf) echo g++-arm-linux-gnueabihf qemu-user ;;                # cross build, run under qemu-arm
    test)  echo googletest iproute2 binutils file dpkg-dev python3-serial python3-gensio \
                lintian man-db pkg-config socat shellcheck openssl prometheus \
                chromium chromium-driver python3-selenium python3-websockets \
                libmicrohttpd12 curl python3-websocket ;;  # tests, namespaces, package checks, peers, the web side
    bench) echo libserialport-dev libboost-dev strace valgrind ser2net ;;   # contenders, probes, callgrind budgets, the serve peer
    fuzz)  echo clang libclang-rt-14-dev ;;                         # libFuzzer targets
    board) echo qemu-system-arm kmod cpio python3 ;;                # the ARM board: full-system emulation, initramfs
    bullseye) echo debootstrap qemu-user ;;                         # Debian 11 roots, run under qemu-arm
    *)     return 1 ;;
  esac
}

wanted=()
for need in "$@"; do
  if set_packages=$(packages_of "$need"); then
    read -r -a more <<<"$set_packages"
    wanted+=("${more[@]}")
  else
    wanted+=("$need")
  fi
done
[ ${#wanted[@]} -eq 0 ] && exit 0

if ! command -v dpkg-query >/dev/null; then
  echo "deps.sh: not a Debian system; make sure these are installed: ${wanted[*]}" >&2
  exit 0
fi

missing=()
for pkg in "${wanted[@]}"; do
  case " ${missing[*]} " in *" $pkg "*) continue ;; esac
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

install=(apt-get install -y --no-install-recommends "${missing[@]}")
if [ "$(id -u)" -ne 0 ]; then
  echo "deps.sh: missing Debian packages: ${missing[*]}" >&2
  echo "install them as root with:" >&2
  echo "  apt-get update && ${install[*]}" >&2
  exit 1
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# apt's progress is shown only when it fails.
log=$(mktemp)
if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  echo "deps.sh: installing failed" >&2
  exit 1
fi
rm -f "$log"
