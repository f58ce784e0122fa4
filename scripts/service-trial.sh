#!/usr/bin/env bash
# The service as a new user meets it: boots a Debian root under systemd
# (systemd-nspawn, loopback only), installs the host build's packages,
# serves a TCP echo peer from /etc/tqser/tqser.conf, then adds a line and
# changes it with `systemctl reload` while the first line's client keeps
# talking; then a board's setups (ttyUSB0 beside ttyACM0, a by-id line
# unplugged at boot, a --pty link for a user in dialout, a node the device
# policy keeps out, a bad file at reload) and the stop of 200 network lines. Prints what each step saw; exit status 0 when all held.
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
install -m 0644 scripts/service-trial-peer.py "$root/opt/trial-peer.py"
cat >"$root/etc/systemd/system/trial-echo.service" <<'EOF'
[Unit]
Description=an echo peer on port 7000 for the trial
[Service]
ExecStart=/usr/bin/python3 /opt/trial-peer.py echo 7000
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
# A step that fails under set -e still shuts the container down.
trap 'inside systemctl poweroff >/dev/null 2>&1 || true' EXIT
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
inside python3 /opt/trial-peer.py talk 7001 8 >"$top/long.log" 2>&1 &
talker=$!
sleep 2
echo "127.0.0.2:7000 --listen 127.0.0.1:7002" >>"$root/etc/tqser/tqser.conf"
inside systemctl reload tqser || true
sleep 1
check "a line added by reload answers" inside python3 /opt/trial-peer.py talk 7002 1
sed -i 's/--listen 127.0.0.1:7002$/--listen 127.0.0.1:7003/' "$root/etc/tqser/tqser.conf"
inside systemctl reload tqser || true
sleep 1
check "a changed line answers on its new port" inside python3 /opt/trial-peer.py talk 7003 1
check "its old port is closed" sh -c "! nsenter -t $inner -a -r -w python3 /opt/trial-peer.py talk 7002 1 2>/dev/null"
check "the unchanged line's client talked throughout" wait $talker
check "events in the journal, no module lines" sh -c \
  "nsenter -t $inner -a -r -w journalctl -u tqser -o cat | grep -q 'read /etc/tqser/tqser.conf again: 2 lines' &&
   ! nsenter -t $inner -a -r -w journalctl -u tqser -o cat | grep -q CSerNet"
# A board's setups: ttyUSB0 beside ttyACM0 (one identifier for the module),
# a converter unplugged at boot named by its by-id link, a --pty link for
# a user in dialout. The nodes are echoing pseudo-terminals, owned as a
# board's nodes are (root:dialout 0660), bound where a board has them. (A
# container's unit gets no device policy of its own, so the hint for a
# node the policy keeps out is tested with a preloaded open instead.)
inside systemd-run -q --unit=trial-ptys python3 /opt/trial-peer.py pty-echo 4 /run/trial-ptys
for _ in $(seq 50); do inside test -s /run/trial-ptys && break; sleep 0.1; done
mapfile -t ptys < <(inside cat /run/trial-ptys)
byid=""
for p in "${ptys[@]:2}"; do case $p in *0|*7) ;; *) byid=$p; break ;; esac; done
inside sh -c "chgrp dialout ${ptys[*]} && chmod 0660 ${ptys[*]} && touch /dev/ttyUSB0 /dev/ttyACM0 &&
  mount --bind ${ptys[0]} /dev/ttyUSB0 && mount --bind ${ptys[1]} /dev/ttyACM0 &&
  { id trial >/dev/null 2>&1 || useradd -G dialout trial; }"
link=/dev/serial/by-id/usb-FTDI_TRIAL-if00-port0
printf '%s\n' "127.0.0.1:7000 --listen 127.0.0.1:7001" "ttyUSB0:115200 --listen 127.0.0.1:7010" \
  "ttyACM0:115200 --listen 127.0.0.1:7011" "$link:115200 --listen 127.0.0.1:7012" \
  "127.0.0.3:7000 --pty /run/tqser/trial --pty-group dialout --pty-mode 0660" >"$root/etc/tqser/tqser.conf"
since=$(inside date '+%Y-%m-%d %H:%M:%S')
inside systemctl restart tqser
# shellcheck disable=SC2317 # called through check
answers() {  # PORT...: each line answers within 5 s
  local port
  for port in "$@"; do
    for _ in $(seq 10); do inside python3 /opt/trial-peer.py talk "$port" 1 2>/dev/null && continue 2; sleep 0.5; done
    return 1
  done
}
# shellcheck disable=SC2317 # called through check
journal() { inside journalctl -u tqser -o cat --since "$since" | grep -q "$1"; }
check "ttyUSB0 and ttyACM0 are both served" answers 7010 7011
check "one of them in a worker process" journal "5 lines from .*(1 in 1 worker processes"
check "the unplugged by-id line waits" journal "usb-FTDI_TRIAL.*trying again every second"
check "the unit runs meanwhile" inside systemctl is-active -q tqser
inside sh -c "mkdir -p /dev/serial/by-id && ln -s $byid $link"
check "plugged in, it is served" answers 7012
check "the --pty link opens for a user in dialout" \
  inside runuser -u trial -- python3 /opt/trial-peer.py talk-node /run/tqser/trial 1
echo "ttyS1 --listen 7020 --bogus" >>"$root/etc/tqser/tqser.conf"
if inside systemctl reload tqser 2>/dev/null; then reloaded=yes; else reloaded=no; fi
check "a bad file fails the reload" test $reloaded = no
check "the lines run on" answers 7001 7010 7011 7012

# The stop of many network lines ends within the unit's stop timeout.
inside systemd-run -q --unit=trial-echo-many python3 /opt/trial-peer.py echo 7100 200
for i in $(seq 0 199); do echo "127.0.0.1:$((7100 + i)) --listen 127.0.0.1:$((8100 + i))"; done >"$root/etc/tqser/tqser.conf"
since=$(inside date '+%Y-%m-%d %H:%M:%S')
inside systemctl restart tqser
for _ in $(seq 50); do journal "200 lines from" && break; sleep 0.2; done
check "200 network lines start" answers 8100 8299
started=$(date +%s%N)
inside systemctl stop tqser
took=$((($(date +%s%N) - started) / 1000000))
echo "trial: the stop of 200 network lines took $took ms"
check "it ended in time" test "$took" -lt 10000
check "by itself, not killed" test "$(inside systemctl show -p Result --value tqser)" = success

inside journalctl -u tqser -o short-monotonic >"$top/journal.log" 2>&1 || true
inside systemctl poweroff || true
wait $nspawn || true
exit $status
