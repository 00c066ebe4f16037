#!/usr/bin/env bash
# The end-to-end demo: in a network namespace of its own, the bus simulator provides the virtual
# USB bus, the phone simulator announces itself (protocol 2) and serves the control link over
# TLS 1.2 with a certificate of a demo CA made here, and Norvex finds it, verifies it against the
# CA file of its install folder, associates, plugs the emulated device in and keeps the link alive;
# after a few seconds Norvex is stopped with SIGINT. The log, what the bus saw (with the host's
# enumeration of the emulated device, listed like lsusb -v, and the audio endpoints it registered),
# what the phone received and what the user would have seen are shown.
set -euo pipefail
bin="$(cd "${1:-build/bin}" && pwd)"
src="$(cd "$(dirname "$0")/.." && pwd)"

work="$(mktemp -d /tmp/norvex-demo-XXXXXX)"
trap 'rm -rf "$work"' EXIT
export ZELTO_ROOT="$work/machine"
export HOME="$work/home"
export LOCALAPPDATA="$HOME/AppData/Local"
export ZELTO_UI_TRACE="$work/ui.trace"
mkdir -p "$LOCALAPPDATA" "$ZELTO_ROOT/etc/corvala" "$HOME/.config/corvala"

# The install folder holds the CA file Norvex trusts; the phone's certificate is signed by it.
install="$work/install"
mkdir -p "$install/caCerts" "$work/pki"
(
  cd "$work/pki"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Demo Phone CA"
  openssl req -newkey rsa:2048 -nodes -keyout phone.key -out phone.csr -subj "/CN=Tavix Demo Phone"
  openssl x509 -req -in phone.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out phone.pem -days 2
) >/dev/null 2>&1
cp "$work/pki/ca.pem" "$install/caCerts/corvZeltoCaCerts.pem"

# Machine settings as the installer writes them, and the user's key.
cat > "$ZELTO_ROOT/etc/corvala/machine.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir]
"Path"="$install/"
"ERR_MSGBOX_EN"=dword:00000001
"WRN_MSGBOX_EN"=dword:00000001
"NOTIFY_MSG_EN"=dword:00000001
"SHOW_EXIT"=dword:00000001
"NOTIFY_ICON_EN"=dword:00000001
"LOG_LEVEL"=dword:00000003
"LOG_FLUSH_LIMIT_IN_MB"=dword:00000014
"PLAYBACK_MODE_EN"=dword:00000001
"IP_PAIRING_EN"=dword:00000000
"PASSCODE_CACHE_EN"=dword:00000001
"VDI_SESSION_CONTROL_EN"=dword:00000000
REG
cat > "$HOME/.config/corvala/user.reg" <<'REG'
Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\SOFTWARE\Corvala\Corvala Zelto Vevivuzir]
"PairMode"="Auto"
REG
chmod 600 "$HOME/.config/corvala/user.reg"

cat > "$work/run.sh" <<RUN
ip link set lo up
"$bin/vbus-host" --root "\$ZELTO_ROOT" --events "$work/vbus.jsonl" --lsusb "$work/lsusb.txt" & vb=\$!
python3 "$src/tools/phone-sim/phone_sim.py" --transport tls --cert "$work/pki/phone.pem" --key "$work/pki/phone.key" \\
    --listen 127.0.0.2 --announce --announce-from 127.0.0.2 --announce-interval 0.5 \\
    --passcode-check none --keepalive-interval 2 --status Paired --record "$work/phone.jsonl" \\
    > "$work/phone-sim.out" 2>&1 & ps=\$!
"$bin/norvex" enable-console > "$work/console.log" 2>&1 & nv=\$!
for _ in \$(seq 1 150); do
  grep -q "TCP Starts listening" "$work/console.log" 2>/dev/null && break
  sleep 0.1
done
sleep 4
echo "== sending SIGINT to norvex"
kill -INT \$nv
wait \$nv; rc=\$?
kill -TERM \$vb \$ps 2>/dev/null; wait
exit \$rc
RUN

echo "== starting the bus simulator, the phone simulator and norvex (console mode) in a network namespace"
rc=0
unshare --net -- /bin/sh "$work/run.sh" || rc=$?

echo "== console log"
cat "$work/console.log"
echo
echo "== what the virtual bus saw"
cat "$work/vbus.jsonl" 2>/dev/null || true
echo "== how the PC's USB stack enumerated the emulated device (lsusb -v)"
cat "$work/lsusb.txt" 2>/dev/null || echo "(not enumerated)"
echo "== enumeration result"
grep -E '"event":"(enumerated|enumeration_failed|usb_check_failed|audio_endpoints)"' "$work/vbus.jsonl" 2>/dev/null || echo "(none)"
echo "== audio endpoints of the PC"
cat "$ZELTO_ROOT/run/corvala/audio-endpoints" 2>/dev/null || echo "(none listed)"
echo "== what the phone received (one line per document or keep-alive)"
cut -c1-160 "$work/phone.jsonl" 2>/dev/null || true
echo "== what the user saw (UI trace)"
cat "$ZELTO_UI_TRACE" 2>/dev/null || echo "(nothing)"
echo "== norvex exited with code $rc"
grep -q "TCP Starts listening" "$work/console.log" && grep -q "Norvex Exited" "$work/console.log" && [ "$rc" -eq 0 ]
