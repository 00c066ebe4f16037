#!/usr/bin/env bash
# The main road end to end, in a network namespace of its own: the bus simulator provides the
# virtual USB bus and plays the PC's UC client, the phone simulator announces itself from
# 127.0.0.2 and serves the control link over TLS 1.2 (its certificate signed by a demo CA that
# Norvex trusts from its install folder), and Norvex pairs, plugs the emulated device in and is
# enumerated. The UC client's heartbeat pairs the session, the phone answers the DSCP question
# with 46, the user answers a call on the phone and hangs up a few seconds later; meanwhile the
# call's audio runs both ways with SRTP (a 440 Hz tone from the PC to the phone's speaker, a
# 1 kHz tone from the phone's microphone to the PC). Norvex is then stopped with SIGINT and a
# short summary is printed. Keys and sign-in data are never shown.
#
# Usage: scripts/demo.sh [BIN_DIR]   (DEMO_KEEP=1 keeps the work folder and prints its path)
set -euo pipefail
bin="$(cd "${1:-build/bin}" && pwd)"
src="$(cd "$(dirname "$0")/.." && pwd)"
sim="$src/tools/phone-sim"

# What goes each way, and how close the received tone must come to it.
speaker_hz=440; mic_hz=1000; tone_dbfs=-12
freq_tol=5; dbfs_tol=2
call_seconds=4
media_port=5004

work="$(mktemp -d /tmp/norvex-demo-XXXXXX)"
if [ "${DEMO_KEEP:-0}" = 1 ]; then
  trap 'echo "(work folder kept: $work)"' EXIT
else
  trap 'rm -rf "$work"' EXIT
fi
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
# user answers; the phone's SRTP key follows the microphone request (Norvex only takes a key that
# arrives while the microphone runs), and the user hangs up a few seconds later.
phone_key="$(openssl rand -base64 30)"
cat > "$work/phone-script.txt" <<SCRIPT
expect WebServerConfig 30
expect Notify 15
expect GruuRequest 15
send <SignIn></SignIn>
sleep 1
key AnswerCall
expect MICstart 10
srtp_key $phone_key
sleep $call_seconds
key EndCall
expect LCEndCall 10
SCRIPT

cat > "$work/run.sh" <<RUN
ip link set lo up
tshark -i lo -w "$work/lo.pcapng" > "$work/tshark.out" 2>&1 & ts=\$!
for _ in \$(seq 1 100); do grep -q "Capturing on" "$work/tshark.out" 2>/dev/null && break; sleep 0.1; done
"$bin/vbus-host" --root "\$ZELTO_ROOT" --events "$work/vbus.jsonl" \\
    --uc-client --heartbeat 1000 --call-audio --tone-hz $speaker_hz --tone-dbfs $tone_dbfs \\
    --record "$work/microphone.wav" --signin-uri "sip:demo.user@example.test" --signin-user demo.user \\
    --signin-password "\$(openssl rand -hex 8)" > "$work/vbus.out" 2>&1 & vb=\$!
python3 "$sim/phone_sim.py" --transport tls --cert "$work/pki/phone.pem" --key "$work/pki/phone.key" \\
    --listen 127.0.0.2 --announce --announce-from 127.0.0.2 --announce-interval 0.5 \\
    --passcode-check none --keepalive-interval 2 --gruu "sip:demo.user@example.test;gr=urn:uuid:0d5e3a1c-demo" \\
    --media-port $media_port --srtp-encryption TRUE --media-record "$work/speaker.wav" \\
    --media-send tone:$mic_hz:$tone_dbfs --reply "QoSDSCPValue=<QoSDSCPValue>46</QoSDSCPValue>" \\
    --script "$work/phone-script.txt" --record "$work/phone.jsonl" > "$work/phone-sim.out" 2>&1 & ps=\$!
"$bin/norvex" enable-console > "$work/console.log" 2>&1 & nv=\$!
# The call is over when the phone's script has ended (or an expectation timed out).
for _ in \$(seq 1 600); do
  grep -q -e '"event": "script-end"' -e '"event": "expect-timeout"' "$work/phone.jsonl" 2>/dev/null && break
  sleep 0.1
done
sleep 1
kill -INT \$nv
wait \$nv; rc=\$?
kill -TERM \$vb \$ps 2>/dev/null; wait \$vb \$ps
kill -INT \$ts; wait \$ts
exit \$rc
RUN

echo "== running the bus simulator (UC client), the phone simulator (TLS, 127.0.0.2), norvex and a"
echo "   capture of the loopback in a network namespace; the call lasts about $call_seconds s"
rc=0
unshare --net -- /bin/sh "$work/run.sh" || rc=$?

log="$work/console.log"  # in console mode the log goes to the console
# Nothing printed below may carry a key or a credential.
mask() { sed -E -e 's/(inline:)[A-Za-z0-9+\/=]+/\1****/g' -e 's/(<(PcAppSrtpKey|IppSrtpKey)>)[^<]*/\1****/g' \
  -e 's/(secret|value|password|username|sipuri)="[^"]*"/\1="****"/g'; }

echo "== session states reached (norvex log)"
grep -o -i -E 'soft_device_state [A-Z_]+' "$log" 2>/dev/null | awk '!seen[$2]++ {s = s sep $2; sep = " -> "} END {print "   " s}' || true
grep -h -o -E 'Set DSCP value to [0-9]+ \(0x[0-9A-F]+\) is [A-Za-z]+' "$log" 2>/dev/null | sed 's/^/   /' | mask || true
echo "== the UC client"
python3 - "$work/vbus.jsonl" <<'PY' || true
import json, sys
seen = []
for line in open(sys.argv[1]):
    e = json.loads(line)
    ev = e["event"]
    if ev == "enumerated":
        seen.append("enumerated the device")
    elif ev == "uc_vendor_message" and e["name"] == "heartbeat_answer" and "heartbeat answered" not in seen:
        seen.append("heartbeat answered")
    elif ev == "uc_gruu":
        seen.append("GRUU received (%d characters)" % e["length"])
    elif ev == "uc_signin_sent":
        seen.append("sign-in data sent (%s items, not shown)" % e["items"])
    elif ev == "uc_call_state":
        seen.append("call state %s (%s)" % (e["state"], e["reason"]))
print("   " + "; ".join(seen))
PY
echo "== what the phone received (control documents, keys masked)"
python3 - "$work/phone.jsonl" <<'PY' | mask || true
import json, re, sys
names = []
for line in open(sys.argv[1]):
    e = json.loads(line)
    if e["event"] == "document" and e.get("element"):
        body = re.sub(r"^<\?xml[^>]*>\s*<(request|response)[^>]*>\s*|\s*</(request|response)>\s*$", "", e["text"])
        names.append(body.replace("\n", " ") if "Key" in e["element"] else e["element"])
print("   " + ", ".join(names))
PY

echo "== media"
python3 - "$work/phone.jsonl" "$work/vbus.jsonl" <<'PY' || true
import json, sys
phone = [json.loads(l) for l in open(sys.argv[1])]
bus = [json.loads(l) for l in open(sys.argv[2])]
def last(events, name, **match):
    hits = [e for e in events if e["event"] == name and all(e.get(k) == v for k, v in match.items())]
    return hits[-1] if hits else {}
rx = last(phone, "media_rx_stopped"); tx = last(phone, "media_tx_stopped")
rxs = last(phone, "media_rx_started"); txs = last(phone, "media_tx_started")
out = last(bus, "iso_out_acked"); inb = last(bus, "iso_in_bytes")
print("   PC -> phone: %s RTP packets received by the phone (SRTP %s, %s refused), %s speaker periods sent by the UC client"
      % (rx.get("packets", "?"), "on" if rxs.get("srtp") else "off", rx.get("auth_failures", 0), out.get("sent", "?")))
print("   phone -> PC: %s RTP packets sent by the phone (SRTP %s), %s microphone periods read by the UC client"
      % (tx.get("packets", "?"), "on" if txs.get("srtp") else "off", inb.get("replies", "?")))
PY
if [ -s "$work/lo.pcapng" ]; then
  tshark -r "$work/lo.pcapng" -d udp.port==$media_port,rtp -Y "rtp && ip.dst==127.0.0.2" \
      -T fields -e ip.dsfield.dscp -e frame.len 2>/dev/null |
    awk '{n++; d[$1]++; l[$2]++} END {if (n) {printf "   captured PC -> phone: %d packets; DSCP", n;
      for (k in d) printf " %s: %d", k, d[k]; printf "; frame sizes"; for (k in l) printf " %s: %d", k, l[k]; print ""}}'
fi
tone() { # label file expected_hz
  if [ ! -s "$2" ]; then echo "   $1: no recording"; return 1; fi
  local out
  if out="$(python3 "$sim/tone_check.py" "$2" --expect-freq "$3" --freq-tol $freq_tol --expect-dbfs $tone_dbfs \
            --dbfs-tol $dbfs_tol --min-seconds 1 2>&1)"; then verdict="arrived"; else verdict="NOT as sent"; fi
  echo "   $1 ($3 Hz at $tone_dbfs dBFS): $verdict"
  echo "$out" | sed -e "s|$work/||" -e 's/^/      /'
  [ "$verdict" = arrived ]
}
tones_ok=0
echo "== tones"
tone "PC -> phone speaker" "$work/speaker.wav" $speaker_hz || tones_ok=1
tone "phone microphone -> PC" "$work/microphone.wav" $mic_hz || tones_ok=1

echo "== norvex exited with code $rc (SIGINT)"
[ "$rc" -eq 0 ] && [ "$tones_ok" -eq 0 ] && grep -q "Norvex Exited" "$work/console.log" &&
  grep -q 'soft_device_state PAIRED' "$log" && grep -q '"element": "LCEndCall"' "$work/phone.jsonl"
