#!/usr/bin/env bash
# Checks the Debian packages of one build the way a user meets them:
#   scripts/packages.sh BUILD_DIR        (for example build/host, build/armhf)
# Lints every package (any lintian error or warning fails) and checks what
# each holds. Packages for this machine's architecture are then installed
# with dpkg -i (as root), used (the installed tqser, its manual page and
# completion, the host example built against tqser-dev through pkg-config
# and through find_package and run against a pty) and removed again.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: scripts/packages.sh BUILD_DIR}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "packages.sh: no project version in $build/CMakeCache.txt" >&2; exit 1; }
dir="$build/packages"
tool_debs=("$dir/tqser_${version}_"*.deb)
if [ ${#tool_debs[@]} -ne 1 ] || [ ! -f "${tool_debs[0]}" ]; then
  echo "packages.sh: no single tqser_${version}_*.deb in $dir" >&2
  exit 1
fi
arch=$(dpkg-deb -f "${tool_debs[0]}" Architecture)
names=(tqser-plugin tqser tqser-dev)
debs=()
for name in "${names[@]}"; do
  deb="$dir/${name}_${version}_${arch}.deb"
  [ -f "$deb" ] || { echo "packages.sh: $deb is missing" >&2; exit 1; }
  debs+=("$deb")
done

fail() { echo "packages.sh: $*" >&2; exit 1; }
step() { echo "--- $*"; }

work=$(mktemp -d)
installed=0
cleanup() {
  [ -n "${socat_pid:-}" ] && kill "$socat_pid" 2>/dev/null
  if [ "$installed" = 1 ]; then
    dpkg --purge tqser-dev tqser tqser-plugin >/dev/null || echo "packages.sh: removing the packages failed" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT

step "lintian ($arch)"
# Lintian refuses nothing as root but says so; the output is the tags.
lintian --fail-on error,warning --display-info "${debs[@]}" 2> >(grep -v 'running with root privileges' >&2) \
  || fail "lintian reports errors or warnings"

step "contents ($arch)"
triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
expect_plugin="usr/lib/$triplet/tqser/tqSer.so"
expect_tool="usr/bin/tqser usr/share/man/man1/tqser.1.gz usr/share/bash-completion/completions/tqser
             usr/share/tqser/web/index.html usr/share/tqser/web/console.html usr/share/tqser/web/xterm.js
             lib/systemd/system/tqser.service etc/tqser/tqser.conf"
expect_dev="usr/include/tqser/ISerManager.h usr/include/tqser/ISerBase.h usr/lib/$triplet/pkgconfig/tqser.pc
            usr/lib/$triplet/cmake/tqser/tqserConfig.cmake usr/lib/$triplet/cmake/tqser/tqserConfigVersion.cmake"
for i in 0 1 2; do
  name=${names[i]} deb=${debs[i]}
  case $name in
    tqser-plugin) expect=$expect_plugin ;;
    tqser) expect=$expect_tool ;;
    tqser-dev) expect=$expect_dev ;;
  esac
  files=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||')
  for f in $expect "usr/share/doc/$name/copyright" "usr/share/doc/$name/changelog.gz"; do
    grep -qx "$f" <<<"$files" || fail "$name lacks /$f"
  done
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$name: version is not $version"
  depends=$(dpkg-deb -f "$deb" Depends)
  case $name in
    tqser-plugin|tqser)
      # Computed from the imports: the C library at a version, and no
      # package of the build machine's cross toolchain.
      grep -Eq '(^|, )libc6 \(>= [0-9.]+\)' <<<"$depends" || fail "$name: Depends lacks a versioned libc6: $depends"
      grep -Eq ':|-cross' <<<"$depends" && fail "$name: Depends names a build-machine package: $depends" ;;
  esac
  case $name in
    tqser|tqser-dev)
      grep -q "tqser-plugin (= $version)" <<<"$depends" || fail "$name does not depend on tqser-plugin (= $version): $depends" ;;
  esac
  echo "$name: Depends: $depends"
done
# The binaries are built for the package's architecture.
dpkg-deb -x "${debs[0]}" "$work/plugin"
dpkg-deb -x "${debs[1]}" "$work/tool"
case $arch in
  armhf) machine='ARM, EABI5' ;;
  amd64) machine='x86-64' ;;
  *) machine='' ;;
esac
for f in "$work/plugin/$expect_plugin" "$work/tool/usr/bin/tqser"; do
  file -b "$f" | grep -q "ELF.*$machine" || fail "$f is not an ELF file for $arch: $(file -b "$f")"
done

# The service: its file a conffile that serves nothing, its unit the keys
# it runs by, and systemd's own verdict where systemd is here.
dpkg-deb --ctrl-tarfile "${debs[1]}" | tar -xOf - ./conffiles | grep -qx /etc/tqser/tqser.conf \
  || fail "tqser: /etc/tqser/tqser.conf is not a conffile"
grep -v '^#' "$work/tool/etc/tqser/tqser.conf" | grep -q . && fail "tqser.conf has a line that is not a comment"
unit=$work/tool/lib/systemd/system/tqser.service
# shellcheck disable=SC2016 # $MAINPID is systemd's, written as the unit has it
for key in 'ExecStart=/usr/bin/tqser serve --quiet /etc/tqser/tqser.conf' \
           'ExecReload=/usr/bin/tqser serve --check --quiet /etc/tqser/tqser.conf' \
           "ExecReload=/bin/sh -c 'kill -HUP \$MAINPID'" \
           'SupplementaryGroups=dialout' 'DynamicUser=yes' 'NoNewPrivileges=yes' 'ProtectSystem=strict' \
           'ProtectHome=yes' 'PrivateTmp=yes' 'DeviceAllow=char-ttyS rw' 'DeviceAllow=char-ttyUSB rw' \
           'DeviceAllow=char-ttyACM rw' 'DeviceAllow=char-pts rw' 'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX'; do
  grep -qxF "$key" "$unit" || fail "tqser.service lacks '$key'"
done
if command -v systemd-analyze >/dev/null; then
  # The tool from the package stands in for /usr/bin/tqser, which verify looks for.
  sed "s|/usr/bin/tqser|$work/tool/usr/bin/tqser|" "$unit" >"$work/tqser.service"
  systemd-analyze verify --man=no "$work/tqser.service" || fail "systemd-analyze verify finds fault with tqser.service"
fi

if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  echo "packages.sh: $arch packages linted and checked (not installable here)"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "packages.sh: not root: the install test of the $arch packages is skipped"
  exit 0
fi
for name in "${names[@]}"; do
  # "not-installed" and "config-files" are no installed package.
  [ "$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null)" != "install ok installed" ] \
    || fail "$name is already installed; remove it first (dpkg --purge $name)"
done

step "install ($arch)"
installed=1
dpkg -i "${debs[@]}" >/dev/null
[ "$(command -v tqser)" = /usr/bin/tqser ] || fail "tqser is not /usr/bin/tqser"
# The service is enabled as Debian enables a service it installs.
wants=/etc/systemd/system/multi-user.target.wants/tqser.service
[ -L "$wants" ] || fail "installing did not enable tqser.service"

step "the installed tool"
tqser --quiet demo >"$work/demo.log" 2>&1 || { cat "$work/demo.log"; fail "installed 'tqser demo' failed"; }
tail -n 1 "$work/demo.log"
# --version: the project version, the same as the package's.
if out=$(tqser --version 2>&1); then
  grep -q "$version" <<<"$out" || fail "tqser --version says '$out', the package is $version"
else
  echo "(tqser --version not supported by this tool)"
fi
man -w tqser | grep -q '^/usr/share/man/man1/tqser.1.gz$' || fail "man does not find tqser.1.gz"
MANWIDTH=80 man tqser 2>/dev/null | grep -q 'tqser demo' || fail "'man tqser' shows no 'tqser demo'"
completion=/usr/share/bash-completion/completions/tqser
offered=$(bash -c '. "$1"; COMP_WORDS=(tqser d); COMP_CWORD=1; _tqser; echo "${COMPREPLY[*]}";
                   COMP_WORDS=(tqser --quiet id --type c); COMP_CWORD=4; _tqser; echo "${COMPREPLY[*]}"' sh "$completion")
[ "$offered" = $'demo\ncom com485 comusb' ] || fail "completion offers '$offered'"

step "host example against tqser-dev"
plugin=$(pkg-config --variable=plugin tqser)
[ "$plugin" = "/usr/lib/$triplet/tqser/tqSer.so" ] || fail "pkg-config: plugin is '$plugin'"
[ -f "$plugin" ] || fail "pkg-config names $plugin, which is not there"
[ "$(pkg-config --modversion tqser)" = "$version" ] || fail "pkg-config: version is not $version"
# Away from the source tree, so that only the installed headers can serve.
cp examples/host.cpp examples/CMakeLists.txt "$work/"
read -r -a cflags <<<"$(pkg-config --cflags tqser)"
(cd "$work" && g++ host.cpp "${cflags[@]}" -DTQSER_PLUGIN="\"$plugin\"" -ldl -o host-pc) \
  || fail "the example does not build through pkg-config"
cmake -S "$work" -B "$work/cm" -G Ninja >/dev/null || fail "find_package(tqser) failed"
cmake --build "$work/cm" >/dev/null || fail "the example does not build through find_package"
grep -qF "$plugin" "$work/cm/build.ninja" || fail "find_package gave no TQSER_PLUGIN of $plugin"

# A pty with an echo on its master side, from socat.
socat PTY,raw,echo=0,link="$work/tty" SYSTEM:cat &
socat_pid=$!
for _ in $(seq 50); do [ -L "$work/tty" ] && break; sleep 0.1; done
[ -L "$work/tty" ] || fail "socat made no pty"
def="$(readlink "$work/tty" | sed 's|^/dev/||'):115200,N,8,1"
for host in host-pc cm/host; do
  "$work/$host" "$def" 2>/dev/null | tee "$work/host.out" | grep -q '6 of 6 bytes back' \
    || fail "$host against the pty: $(cat "$work/host.out")"
done
echo "host example (pkg-config and find_package): $(cat "$work/host.out")"
kill "$socat_pid" 2>/dev/null; wait "$socat_pid" 2>/dev/null || true
socat_pid=

step "remove ($arch)"
dpkg --purge tqser-dev tqser tqser-plugin >/dev/null
installed=0
for name in "${names[@]}"; do
  dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'ok installed' && fail "$name is still installed"
done
[ ! -e "/usr/lib/$triplet/tqser" ] || fail "/usr/lib/$triplet/tqser is left behind"
[ ! -L "$wants" ] || fail "purging left tqser.service enabled"
echo "packages.sh: $arch packages linted, installed, used and removed"
