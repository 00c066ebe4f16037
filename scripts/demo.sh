#!/usr/bin/env bash
# The end-to-end demo: in a network namespace of its own, the bus simulator provides the virtual
# USB bus, the phone simulator announces itself (protocol 2) and serves the control link over
# TLS 1.2 with a certificate of a demo CA made here, and Norvex finds it, verifies it against the
# CA file of its install folder, associates, plugs the emulated device in and keeps the link alive.
# The bus simulator also plays the UC client: its heartbeat pairs the session (the phone never says
# it is paired), the phone's GRUU reaches it as text, and a call goes round: the user answers on the
# phone (AnswerCall), the UC client sees the hook switch and sets the in-call state, which reaches
# the phone as LCInCall; the call's audio streams run (a 440 Hz tone towards the phone, the
# microphone recorded) until the user hangs up on the phone (EndCall, then LCEndCall). Then Norvex
# is stopped with SIGINT. The log, what the bus saw (with the host's enumeration of the emulated
# device, listed like lsusb -v, and the audio endpoints it registered), the UC client's view of the
# call, what the phone received and what the user would have seen are shown.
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

# The phone's side of the call: once the session is paired and the GRUU was asked for again, the
# user answers on the phone and hangs up a few seconds later.
cat > "$work/phone-script.txt" <<'SCRIPT'
expect WebServerConfig 30
expect Notify 15
expect GruuRequest 15
sleep 1
key AnswerCall
expect LCInCall 10
sleep 2
key EndCall
expect LCEndCall 10
SCRIPT

cat > "$work/run.sh" <<RUN
ip link set lo up
"$bin/vbus-host" --root "\$ZELTO_ROOT" --events "$work/vbus.jsonl" --lsusb "$work/lsusb.txt" \\
    --uc-client --heartbeat 1000 --call-audio --tone-hz 440 --tone-dbfs -12 --record "$work/microphone.wav" & vb=\$!
python3 "$src/tools/phone-sim/phone_sim.py" --transport tls --cert "$work/pki/phone.pem" --key "$work/pki/phone.key" \\
    --listen 127.0.0.2 --announce --announce-from 127.0.0.2 --announce-interval 0.5 \\
    --passcode-check none --keepalive-interval 2 --gruu "sip:demo.user@example.test;gr=urn:uuid:0d5e3a1c-demo" \\
    --script "$work/phone-script.txt" --record "$work/phone.jsonl" \\
    > "$work/phone-sim.out" 2>&1 & ps=\$!
"$bin/norvex" enable-console > "$work/console.log" 2>&1 & nv=\$!
for _ in \$(seq 1 150); do
  grep -q "TCP Starts listening" "$work/console.log" 2>/dev/null && break
  sleep 0.1
done
# The call is over when the phone's script has ended (or an expectation timed out).
for _ in \$(seq 1 400); do
  grep -q -e '"event": "script-end"' -e '"event": "expect-timeout"' "$work/phone.jsonl" 2>/dev/null && break
  sleep 0.1
done
sleep 1
echo "== sending SIGINT to norvex"
kill -INT \$nv
wait \$nv; rc=\$?
kill -TERM \$vb \$ps 2>/dev/null; wait
exit \$rc
RUN

echo "== starting the bus simulator (with the UC client), the phone simulator and norvex (console mode) in a network namespace"
rc=0
unshare --net -- /bin/sh "$work/run.sh" || rc=$?

echo "== console log"
cat "$work/console.log"
echo
echo "== what the virtual bus saw (the UC client's own events follow further down)"
grep -v -E '"event":"(uc_|hid_|stream_|iso_)' "$work/vbus.jsonl" 2>/dev/null || true
echo "== how the PC's USB stack enumerated the emulated device (lsusb -v)"
cat "$work/lsusb.txt" 2>/dev/null || echo "(not enumerated)"
echo "== enumeration result"
grep -E '"event":"(enumerated|enumeration_failed|usb_check_failed|audio_endpoints)"' "$work/vbus.jsonl" 2>/dev/null || echo "(none)"
echo "== audio endpoints of the PC"
cat "$ZELTO_ROOT/run/corvala/audio-endpoints" 2>/dev/null || echo "(none listed)"
echo "== the UC client: its first heartbeat and the device's answer, the GRUU, the call"
grep -m1 '"name":"heartbeat"' "$work/vbus.jsonl" 2>/dev/null || true
grep -m1 '"name":"heartbeat_answer"' "$work/vbus.jsonl" 2>/dev/null || true
grep -E '"event":"(uc_|hid_input|hid_output|stream_|iso_)' "$work/vbus.jsonl" 2>/dev/null |
  grep -v -e '"name":"heartbeat' -e '"hex":"04c1' | cut -c1-220 || true
if [ -f "$work/microphone.wav" ]; then
  echo "   (the microphone stream was recorded: $(stat -c %s "$work/microphone.wav") bytes of WAV)"
fi
echo "== the phone: paired without a Status document from it, the GRUU asked for, the call's requests"
python3 - "$work/phone.jsonl" <<'PY' || true
import json, re, sys
for line in open(sys.argv[1]):
    e = json.loads(line)
    if e["event"] == "document":
        body = re.sub(r"^<\?xml[^>]*>\s*<(request|response)[^>]*>\s*|\s*</(request|response)>\s*$", "", e["text"])
        # Keys and the pairing proof are not shown.
        body = re.sub(r"(<PcAppSrtpKey>)[^<]*", r"\1(key)", body)
        body = re.sub(r'(secret|value)="[^"]*"', r'\1="(hidden)"', body)
        print("  received  %s" % body.replace("\n", " "))
    elif e["event"] in ("expect-met", "expect-timeout"):
        print("  %-9s %s" % (e["event"], e["element"]))
    elif e["event"] == "sent" and e.get("what") == "script":
        print("  sent      %s" % re.sub(r"^<\?xml[^>]*>\s*<request[^>]*>\s*|\s*</request>\s*$", "", e["text"]))
PY
echo "== what the phone received (one line per document or keep-alive)"
cut -c1-160 "$work/phone.jsonl" 2>/dev/null || true
echo "== what the user saw (UI trace)"
cat "$ZELTO_UI_TRACE" 2>/dev/null || echo "(nothing)"
echo "== norvex exited with code $rc"
grep -q "TCP Starts listening" "$work/console.log" && grep -q "Norvex Exited" "$work/console.log" && [ "$rc" -eq 0 ] &&
  grep -q '"event":"uc_gruu"' "$work/vbus.jsonl" && grep -q '"element": "LCInCall"' "$work/phone.jsonl" &&
  ! grep -q '<Status>' "$work/phone.jsonl"
