#!/usr/bin/env bash
# The service as a new user meets it: boots a Debian root under systemd
# (systemd-nspawn, loopback only), installs the host build's packages,
# serves a TCP echo peer from /etc/tqser/tqser.conf, then adds a line and
# changes it with `systemctl reload` while the first line's client keeps
# talking. Prints what each step saw; exit status 0 when all held.
#   scripts/service-trial.sh [BUILD_DIR]   (default build/host; needs root)
# The root stays under build/service-trial (delete it to start over).
#   TQSER_TRIAL_MIRROR   the Debian mirror (default http://deb.debian.org/debian)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/host}
top=$PWD/build/service-trial
root=$top/root
mirror=${TQSER_TRIAL_MIRROR:-http://deb.debian.org/debian}
[ "$(id -u)" -eq 0 ] || { echo "service-trial.sh: needs root" >&2; exit 1; }
command -v systemd-nspawn >/dev/null || apt-get install -y -qq systemd-container >/dev/null
cmake --build --preset "$(basename "$build")" --target package >/dev/null

if [ ! -x "$root/lib/systemd/systemd" ]; then
  mkdir -p "$top"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,python3 bookworm "$root" "$mirror" >"$top/debootstrap.log"
fi
cp "$build"/packages/tqser_*.deb "$build"/packages/tqser-plugin_*.deb "$root/root/"
cp scripts/service-trial-peer.py "$root/root/peer.py"
cat >"$root/etc/systemd/system/trial-echo.service" <<'EOF'
[Unit]
Description=an echo peer on port 7000 for the trial
[Service]
ExecStart=/usr/bin/python3 /root/peer.py echo 7000
[Install]
WantedBy=multi-user.target
EOF
chroot "$root" sh -c 'dpkg -i /root/tqser-plugin_*.deb /root/tqser_*.deb >/dev/null && systemctl enable trial-echo tqser' 2>/dev/null
sed -i '/^[^#]/d' "$root/etc/tqser/tqser.conf"
echo "127.0.0.1:7000 --listen 127.0.0.1:7001" >>"$root/etc/tqser/tqser.conf"

timeout 300 systemd-nspawn -q -D "$root" -b --private-network --register=no --keep-unit -M tqser-trial \
  >"$top/console.log" 2>&1 &
nspawn=$!
inner=""
for _ in $(seq 60); do
  inner=$(pgrep -P "$(pgrep -P $nspawn -x systemd-nspawn || echo $nspawn)" -x systemd || true)
  [ -n "$inner" ] && nsenter -t "$inner" -a -r -w systemctl is-active -q tqser 2>/dev/null && break
  sleep 1
done
[ -n "$inner" ] || { echo "service-trial.sh: the container did not boot (see $top/console.log)" >&2; exit 1; }
inside() { nsenter -t "$inner" -a -r -w env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
status=0
check() {
  local what=$1
  shift
  if "$@"; then echo "trial: $what: yes"; else echo "trial: $what: NO"; status=1; fi
}
check "the unit runs tqser" inside systemctl is-active -q tqser
# shellcheck disable=SC2016 # expanded by the shell inside the container
check "as a dynamic user in dialout" inside sh -c \
  'grep -Eq "^Groups:.*\b$(getent group dialout | cut -d: -f3)\b" /proc/$(systemctl show -p MainPID --value tqser)/status' 
inside python3 /root/peer.py talk 7001 8 >"$top/long.log" 2>&1 &
talker=$!
sleep 2
echo "127.0.0.2:7000 --listen 127.0.0.1:7002" >>"$root/etc/tqser/tqser.conf"
inside systemctl reload tqser || true
sleep 1
check "a line added by reload answers" inside python3 /root/peer.py talk 7002 1
sed -i 's/--listen 127.0.0.1:7002$/--listen 127.0.0.1:7003/' "$root/etc/tqser/tqser.conf"
inside systemctl reload tqser || true
sleep 1
check "a changed line answers on its new port" inside python3 /root/peer.py talk 7003 1
check "its old port is closed" sh -c "! nsenter -t $inner -a -r -w python3 /root/peer.py talk 7002 1 2>/dev/null"
check "the unchanged line's client talked throughout" wait $talker
check "events in the journal, no module lines" sh -c \
  "nsenter -t $inner -a -r -w journalctl -u tqser -o cat | grep -q 'read /etc/tqser/tqser.conf again: 2 lines' &&
   ! nsenter -t $inner -a -r -w journalctl -u tqser -o cat | grep -q CSerNet"
inside systemctl poweroff || true
wait $nspawn || true
exit $status
