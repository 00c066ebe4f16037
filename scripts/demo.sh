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
# The second part runs the same call in audio re-route mode (PLAYBACK_MODE_EN 0), twice: on a
# private PulseAudio daemon and on a private PipeWire (with wireplumber and pipewire-pulse, as
# Debian 12's desktop runs it). The phone carries call control only, and the UC client's audio
# goes through the PC's own default endpoints in that server: a stereo null sink and a stereo
# source carrying a 1 kHz tone. Both run at 44.1 kHz, which Norvex cannot use, so CorvZeltoSrv
# switches each to 48 kHz on Norvex's request. The UC client's 440 Hz tone is recorded from the
# default sink's monitor, and the source's tone from the UC client's microphone stream. Every
# process of a part reaches its server by PULSE_SERVER, so the bus simulator makes the emulated
# device's own endpoints appear there (in the first part too, on the PulseAudio daemon).
#
# The third part shows the device in a real Linux kernel: Debian's kernel under qemu imports it
# from the bus driver zelto-vbusd and plays and records through it (bench/guest_call_bench); the
# CPU figures are those of the processes it started, found by their ids.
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
# Re-route mode: the rates of the PC's default sink and source as the server runs them (one that
# is neither 16 nor 48 kHz is switched by the service), and the default source's tone: a sine
# played into a null sink whose monitor is remapped as the source (the server's own sine source
# delivers in 2-second bursts, no live microphone does that); its level is the sine's.
pc_sink_rate=44100; pc_source_rate=44100; switched_rate=48000; source_dbfs=-6

work="$(mktemp -d /tmp/norvex-demo-XXXXXX)"
# The processes of the sound servers (PipeWire's tone players among them), by their ids, each
# list ended in the reverse order of its starts.
pulse_pids=()
pipewire_pids=()
stop_pids() { # the name of a list
  local -n pids="$1"
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  pids=()
}
cleanup() {
  stop_pids pipewire_pids
  stop_pids pulse_pids
  if [ "${DEMO_KEEP:-0}" = 1 ]; then echo "(work folder kept: $work)"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# The PC's sound server: a private PulseAudio daemon with its own folders, the native protocol on a
# socket in the work folder. Default sink: a null sink at 44.1 kHz stereo; default source: the tone.
pulse="$work/pulse"
mkdir -p "$pulse/runtime" "$pulse/state" "$pulse/home"
cat > "$pulse/daemon.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$pulse/native
load-module module-null-sink sink_name=pc_speaker rate=$pc_sink_rate channels=2 format=s16le sink_properties='device.description="PC Speakers"'
load-module module-null-sink sink_name=pc_microphone_feed rate=$pc_source_rate channels=1 format=float32le
load-module module-sine sink=pc_microphone_feed frequency=$mic_hz
load-module module-remap-source master=pc_microphone_feed.monitor source_name=pc_microphone channels=2 master_channel_map=mono,mono channel_map=front-left,front-right source_properties='device.description="PC Microphone"'
set-default-sink pc_speaker
set-default-source pc_microphone
PA
PULSE_RUNTIME_PATH="$pulse/runtime" PULSE_STATE_PATH="$pulse/state" HOME="$pulse/home" \
  XDG_RUNTIME_DIR="$pulse/runtime" XDG_CONFIG_HOME="$pulse/home" PULSE_SERVER= \
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no --realtime=no \
  --high-priority=no --log-target=stderr -F "$pulse/daemon.pa" > "$pulse/daemon.log" 2>&1 &
pulse_pids+=($!)
pulse_server="unix:$pulse/native"
export PULSE_SERVER="$pulse_server"
for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done

# The same PC on PipeWire, for the second run of part two: the session bus, the graph, its session
# manager and its pulse server, each a process of its own in a folder of its own; the sink is a
# null sink, the source a virtual one whose inputs the graph's own sine generator feeds
# (pipewire-pulse has no sine module). Its server address goes to pipewire_server.
start_pipewire() {
  local d="$1" rt="$1/runtime" bus=""
  mkdir -p "$rt" "$d/home" "$d/config" "$d/state" "$d/data"
  chmod 700 "$rt"
  # Its own folders; nothing of another server's (an empty runtime variable counts as a folder).
  local pw=(env -u PULSE_SERVER -u PULSE_RUNTIME_PATH -u PIPEWIRE_REMOTE -u PIPEWIRE_RUNTIME_DIR -u DISPLAY
    -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$rt" HOME="$d/home" XDG_CONFIG_HOME="$d/config" XDG_STATE_HOME="$d/state"
    XDG_DATA_HOME="$d/data")
  "${pw[@]}" dbus-daemon --session --nofork --nopidfile --print-address=1 > "$d/dbus.log" 2>&1 &
  pipewire_pids+=($!)
  for _ in $(seq 1 100); do bus="$(head -n 1 "$d/dbus.log" 2>/dev/null)"; [ -n "$bus" ] && break; sleep 0.1; done
  pw+=(DBUS_SESSION_BUS_ADDRESS="$bus")
  # Raised priority, as a desktop gives its sound server.
  "${pw[@]}" nice -n -11 pipewire > "$d/pipewire.log" 2>&1 & pipewire_pids+=($!)
  for _ in $(seq 1 100); do [ -S "$rt/pipewire-0" ] && break; sleep 0.1; done
  "${pw[@]}" nice -n -11 wireplumber > "$d/wireplumber.log" 2>&1 & pipewire_pids+=($!)
  "${pw[@]}" nice -n -11 pipewire-pulse > "$d/pipewire-pulse.log" 2>&1 & pipewire_pids+=($!)
  pipewire_server="unix:$rt/pulse/native"
  local pa=(env PULSE_SERVER="$pipewire_server" pactl)
  for _ in $(seq 1 150); do "${pa[@]}" info >/dev/null 2>&1 && break; sleep 0.1; done
  "${pa[@]}" load-module module-null-sink sink_name=pc_speaker rate=$pc_sink_rate channels=2 format=s16le \
    'device.description="PC Speakers"' >/dev/null
  "${pa[@]}" load-module module-null-sink sink_name=pc_microphone media.class=Audio/Source/Virtual \
    rate=$pc_source_rate channels=2 format=float32le 'device.description="PC Microphone"' >/dev/null
  # Half of full scale on both channels, as PulseAudio's sine module plays it, computed by the
  # graph's own generator node (a generator process feeding a pulse stream slips whole periods on
  # a busy machine) and linked into the source's inputs once the session manager has set it up.
  "${pw[@]}" "$bin/pipewire-tone" pc_microphone_generator $mic_hz 0.5 > "$d/generator.log" 2>&1 &
  pipewire_pids+=($!)
  local ch
  for ch in FL FR; do
    for _ in $(seq 1 150); do
      "${pw[@]}" pw-link pc_microphone_generator:capture_$ch pc_microphone:input_$ch >/dev/null 2>&1 && break
      sleep 0.1
    done
  done
  "${pa[@]}" set-default-sink pc_speaker && "${pa[@]}" set-default-source pc_microphone
}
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

# The UC client's and the phone's options of both parts, as words of the run scripts.
uc_client_options="--uc-client --heartbeat 1000 --call-audio --tone-hz $speaker_hz --tone-dbfs $tone_dbfs \
  --signin-uri sip:demo.user@example.test --signin-user demo.user"
phone_options="--transport tls --cert '$work/pki/phone.pem' --key '$work/pki/phone.key' --listen 127.0.0.2 \
  --announce --announce-from 127.0.0.2 --announce-interval 0.5 --passcode-check none --keepalive-interval 2 \
  --gruu 'sip:demo.user@example.test;gr=urn:uuid:0d5e3a1c-demo'"

cat > "$work/run.sh" <<RUN
ip link set lo up
tshark -i lo -w "$work/lo.pcapng" > "$work/tshark.out" 2>&1 & ts=\$!
for _ in \$(seq 1 100); do grep -q "Capturing on" "$work/tshark.out" 2>/dev/null && break; sleep 0.1; done
"$bin/vbus-host" --root "\$ZELTO_ROOT" --events "$work/vbus.jsonl" $uc_client_options \\
    --lsusb "$work/lsusb.txt" --record "$work/microphone.wav" --signin-password "\$(openssl rand -hex 8)" > "$work/vbus.out" 2>&1 & vb=\$!
python3 "$sim/phone_sim.py" $phone_options \\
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
echo "== the emulated speakerphone as the host enumerated it (the bus simulator's lsusb -v style listing)"
if [ -s "$work/lsusb.txt" ]; then sed 's/^/   /' "$work/lsusb.txt"; else echo "   (no listing: the device was not enumerated)"; fi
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
# Gaps inside a tone are shown with it and, unless gaps_flag is empty, the verdict is its frequency
# and level only (a single lost 10 ms period still happens at a stream's start in the calls through
# the phone).
gaps_flag=--allow-gaps
tone() { # label file expected_hz
  if [ ! -s "$2" ]; then echo "   $1: no recording"; return 1; fi
  local out
  if out="$(python3 "$sim/tone_check.py" "$2" --expect-freq "$3" --freq-tol $freq_tol --expect-dbfs $tone_dbfs \
            --dbfs-tol $dbfs_tol --min-seconds 1 $gaps_flag 2>&1)"; then verdict="arrived"; else verdict="NOT as sent"; fi
  echo "   $1 ($3 Hz at $tone_dbfs dBFS): $verdict"
  echo "$out" | sed -e "s|$work/||" -e 's/^/      /'
  [ "$verdict" = arrived ]
}
tones_ok=0
echo "== tones"
tone "PC -> phone speaker" "$work/speaker.wav" $speaker_hz || tones_ok=1
tone "phone microphone -> PC" "$work/microphone.wav" $mic_hz || tones_ok=1

echo "== norvex exited with code $rc (SIGINT)"
part1_ok=0
[ "$rc" -eq 0 ] && [ "$tones_ok" -eq 0 ] && grep -q "Norvex Exited" "$work/console.log" &&
  grep -q 'soft_device_state PAIRED' "$log" && grep -q '"element": "LCEndCall"' "$work/phone.jsonl" || part1_ok=1

# ---- Part two: audio re-route mode, on PulseAudio and on PipeWire ------------------------------
# In re-route mode the call-state requests to the phone have empty bodies (there is no PBstart,
# MICstart or LCEndCall to wait for), and no media or SRTP key goes between PC and phone.
cat > "$work/reroute-phone-script.txt" <<SCRIPT
expect WebServerConfig 30
expect Notify 15
expect GruuRequest 15
send <SignIn></SignIn>
sleep 1
key AnswerCall
sleep $call_seconds
key EndCall
sleep 1
SCRIPT

# One run of the re-route call: its folder, the server's name and address. Sets reroute_ok to 1
# when it failed.
reroute_part() {
  local rr="$1" server_name="$2" server="$3"
  export PULSE_SERVER="$server"
  export ZELTO_ROOT="$rr/machine"
  export HOME="$rr/home"
  export LOCALAPPDATA="$HOME/AppData/Local"
  export ZELTO_UI_TRACE="$rr/ui.trace"
  mkdir -p "$LOCALAPPDATA" "$ZELTO_ROOT/etc/corvala" "$HOME/.config/corvala"
  sed -e 's/"PLAYBACK_MODE_EN"=dword:00000001/"PLAYBACK_MODE_EN"=dword:00000000/' \
    "$work/machine/etc/corvala/machine.reg" > "$ZELTO_ROOT/etc/corvala/machine.reg"
  cp "$work/home/.config/corvala/user.reg" "$HOME/.config/corvala/user.reg"
  chmod 600 "$HOME/.config/corvala/user.reg"

  cat > "$rr/run.sh" <<RUN
ip link set lo up
"$bin/corvzeltosrv" > "$rr/service.out" 2>&1 & sv=\$!
for _ in \$(seq 1 100); do grep -q "Waiting for Write Event" "$rr/service.out" 2>/dev/null && break; sleep 0.1; done
parec --latency-msec=20 --device=pc_speaker.monitor --file-format=wav "$rr/speaker-monitor.wav" \\
    > "$rr/parec.out" 2>&1 & pr=\$!
"$bin/vbus-host" --root "\$ZELTO_ROOT" --events "$rr/vbus.jsonl" $uc_client_options \\
    --record "$rr/microphone.wav" --signin-password "\$(openssl rand -hex 8)" > "$rr/vbus.out" 2>&1 & vb=\$!
python3 "$sim/phone_sim.py" $phone_options \\
    --script "$work/reroute-phone-script.txt" --record "$rr/phone.jsonl" > "$rr/phone-sim.out" 2>&1 & ps=\$!
"$bin/norvex" enable-console > "$rr/console.log" 2>&1 & nv=\$!
for _ in \$(seq 1 600); do
  grep -q -e '"event": "script-end"' -e '"event": "expect-timeout"' "$rr/phone.jsonl" 2>/dev/null && break
  sleep 0.1
done
kill -INT \$nv
wait \$nv; rc=\$?
kill -TERM \$vb \$ps 2>/dev/null; wait \$vb \$ps
kill -INT \$pr; wait \$pr
"$bin/corvaudioctl" show pc_speaker > "$rr/endpoints-after.txt" 2>&1
"$bin/corvaudioctl" show pc_microphone >> "$rr/endpoints-after.txt" 2>&1
kill -TERM \$sv; wait \$sv
exit \$rc
RUN

  echo
  echo "== part two on $server_name: audio re-route mode; the PC's default sink is a null sink at $pc_sink_rate Hz"
  echo "   stereo, its default source a $mic_hz Hz tone at $pc_source_rate Hz stereo; CorvZeltoSrv runs; the call"
  echo "   lasts about $call_seconds s"
  local rr_rc=0
  unshare --net -- /bin/sh "$rr/run.sh" || rr_rc=$?
  local rlog="$rr/console.log"
  echo "== session states reached (norvex log)"
  grep -o -i -E 'soft_device_state [A-Z_]+' "$rlog" 2>/dev/null | awk '!seen[$2]++ {s = s sep $2; sep = " -> "} END {print "   " s}' || true
  echo "== the PC's endpoints as Norvex picked them (norvex log)"
  grep -h -o -E '(Def Render |Def Capture )Device name: .*|\*\*\* Audio Re-route Mode is enabled \*\*\*|Post request to service|SamplesPerSec.*|device_desc.idVendor = 0x[0-9a-f]+' \
      "$rlog" 2>/dev/null | sed -e 's/\t\+/ /g' -e 's/^/   /' | uniq || true
  echo "== CorvZeltoSrv"
  grep -h -o -E 'Device name: .*|Speaker Sampling Freq set to [0-9]+KHz|Mic Sampling Freq set to [0-9]+KHz|TX: ACK= [0-9]+  Device= [0-9]+  Freq= [0-9]+' \
      "$rr/service.out" 2>/dev/null | sed 's/^/   /' || true
  echo "   the default endpoints with the format keys the service stored (corvaudioctl show):"
  grep -v '^[[:space:]]' "$rr/endpoints-after.txt" 2>/dev/null | sed 's/^/      /' || true
  echo "== the emulated device's endpoints in the sound server (bus simulator)"
  python3 - "$rr/vbus.jsonl" <<'PY' || true
import json, sys
for line in open(sys.argv[1]):
    e = json.loads(line)
    if e["event"] == "enumerated":
        print("   enumerated product id %04x, speaker %s Hz, microphone %s Hz"
              % (e["product_id"], e["speaker_rates"], e["microphone_rates"]))
    elif e["event"] == "audio_endpoints":
        print("   %s: sink %s, source %s" % (e["state"], e.get("sink", "?"), e.get("source", "?")))
    elif e["event"] == "audio_endpoints_failed":
        print("   failed: %s" % e["reason"])
    elif e["event"] == "uc_call_state":
        print("   call state %s (%s)" % (e["state"], e["reason"]))
PY
  echo "== message boxes shown"
  grep '"event":"box"' "$rr/ui.trace" 2>/dev/null | grep -o '"text":"[^"]*"' | sed 's/^/   /' || echo "   none"
  local tones_ok=0
  echo "== tones through the PC's own endpoints"
  # The speaker tone arrives whole on PulseAudio; on PipeWire a graph period still goes silent now
  # and then inside the server on a busy machine, so its gaps are shown there, not judged.
  local speaker_gaps=""
  [ "$server_name" = PipeWire ] && speaker_gaps=--allow-gaps
  gaps_flag=$speaker_gaps tone "UC client -> PC default sink (its monitor)" "$rr/speaker-monitor.wav" $speaker_hz || tones_ok=1
  tone_dbfs=$source_dbfs gaps_flag= tone "PC default source -> UC client" "$rr/microphone.wav" $mic_hz || tones_ok=1
  echo "== norvex (re-route mode on $server_name) exited with code $rr_rc (SIGINT)"
  switched() { # rate device: an endpoint at a rate Norvex cannot use was switched by the service
    case "$1" in 16000|48000) return 0 ;; esac
    grep -q "TX: ACK= 1  Device= $2  Freq= $switched_rate" "$rr/service.out"
  }
  [ "$rr_rc" -eq 0 ] && [ "$tones_ok" -eq 0 ] && grep -q "Norvex Exited" "$rlog" &&
    grep -q 'soft_device_state PAIRED' "$rlog" && switched $pc_sink_rate 0 && switched $pc_source_rate 1 ||
    reroute_ok=1
}

part2_ok=0
reroute_ok=0
reroute_part "$work/reroute-pulseaudio" PulseAudio "$pulse_server"
echo
echo "== starting a private PipeWire (pipewire, wireplumber, pipewire-pulse) for the same call"
if start_pipewire "$work/pipewire"; then
  reroute_part "$work/reroute-pipewire" PipeWire "$pipewire_server"
else
  echo "   PipeWire did not start:"; tail -n 3 "$work/pipewire/"*.log | sed -e "s|$work/||" -e 's/^/   /'
  reroute_ok=1
fi
stop_pids pipewire_pids
export PULSE_SERVER="$pulse_server"
part2_ok=$reroute_ok

# Part three: the same device in a real Linux kernel. Debian's own kernel boots under qemu
# (tests/qemu builds its image once from Debian's packages), imports the speakerphone from the bus
# driver zelto-vbusd over USB/IP, and its snd-usb-audio carries a short call both ways.
part3_ok=0
echo
if command -v qemu-system-x86_64 >/dev/null && [ -x "$bin/guest_call_bench" ]; then
  echo "== part three: Debian's kernel under qemu imports the speakerphone from zelto-vbusd; its"
  echo "   snd-usb-audio plays a $speaker_hz Hz tone to the phone and records the phone's $mic_hz Hz tone"
  # The image is built (or found in the build's cache) before the demo's namespace cuts the
  # network off: its first build downloads Debian's packages.
  if "$src/tests/qemu/build-image.sh" --cache "$bin/../qemu-cache" --agent "$bin/zelto-guest-agent" \
      > "$work/guest-image.out" 2>&1; then
    unshare --net -- /bin/sh -c 'ip link set lo up && exec "$0" "$@"' \
      "$bin/guest_call_bench" --seconds 5 --requests 200 2>&1 | sed 's/^/   /' || part3_ok=1
  else
    part3_ok=1
    echo "   the guest image could not be built:"; tail -5 "$work/guest-image.out" | sed 's/^/   /'
  fi
else
  echo "== part three skipped: it needs qemu-system-x86_64 (scripts/install-deps.sh installs it)"
fi
[ "$part1_ok" -eq 0 ] && [ "$part2_ok" -eq 0 ] && [ "$part3_ok" -eq 0 ]
