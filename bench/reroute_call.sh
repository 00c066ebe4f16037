#!/usr/bin/env bash
# The re-route path during a call: a private sound server stands for the PC's (PulseAudio, or
# PipeWire with its session manager and pulse server at a fixed quantum), its default sink a
# stereo null sink (48 kHz unless asked), its default source a marked tone (bench/marked_tone.py:
# 1050 Hz, 10 ms 6 dB louder every 500 ms). CorvZeltoSrv runs, the bus simulator plays the UC
# client (a marked 950 Hz tone into the speaker, the microphone recorded) and the phone simulator
# carries the call control; norvex runs in audio re-route mode (PLAYBACK_MODE_EN 0) in a network
# namespace of its own and carries a call of N seconds. Printed:
#
# - Gaps, both directions: tone_check.py's runs of 5 ms or more of silence and jumps of the tone's
#   phase inside each tone (speaker: the sink's monitor; microphone: what the UC client received),
#   beside the same for the PC's source as a recorder of it gets it (the measuring chain's own).
# - Samples lost and inserted, both directions: between two marks the receiver must count whole
#   500 ms intervals of samples; what it counts more or fewer, summed, as a share of the marked
#   time.
# - The buffer event's cadence: events per 10 ms period of each stream of the platform audio
#   layer, render and capture (the records it writes to ZELTO_AUDIO_TRACE when a stream closes),
#   and how often the server ran out of the render stream's audio (the last one is the call's end).
# - Latency: the simulator logs the monotonic time each speaker mark leaves it; the monitor's
#   reader stamps the pieces it receives, and a mark's arrival is its sample's place in them
#   (the earliest stamp near it, so the reader's own lateness drops out). The UC client's sample
#   to the sink's monitor: the link, the playback ring, the render thread, the server's buffer.
# - CPU: norvex's user+system time from /proc/<pid>/stat over N seconds of the call, per minute
#   of call, beside the same figure of a playback-mode call (bench/call_cpu.sh, unless
#   --no-playback).
#
# Usage: bench/reroute_call.sh [--seconds N] [--sink-rate HZ] [--server pulseaudio|pipewire]
#                              [--quantum FRAMES] [--figures FILE] [--no-playback] [--realtime] [--keep]
#                              [BIN_DIR]
#        (defaults 60 s, a 48000 Hz sink, PulseAudio, PipeWire's own quantum, build/bin; as root; a
#        sink at another rate is switched by the service and converted by the server; --figures
#        appends the figures as one JSON line, bench/reroute_figures.sh's table reads them; --keep
#        leaves the run's files, recordings and logs in place; --realtime runs the sound server, the
#        source's generator and the recorders in the real-time class, as the tests' rig does, so
#        that on a machine busy with other work the figures are the path's and not the measuring
#        chain's)
set -euo pipefail
seconds=60
playback=1
sink_rate=48000
server=pulseaudio
quantum=""
figures=""
keep=0
realtime=0
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --no-playback) playback=0; shift ;;
    --sink-rate) sink_rate="$2"; shift 2 ;;
    --server) server="$2"; shift 2 ;;
    --quantum) quantum="$2"; shift 2 ;;
    --figures) figures="$(realpath -m "$2")"; shift 2 ;;
    --keep) keep=1; shift ;;
    --realtime) realtime=1; shift ;;
    *) break ;;
  esac
done
case "$server" in pulseaudio|pipewire) ;; *) echo "reroute_call: --server pulseaudio or pipewire" >&2; exit 2 ;; esac
bin="$(cd "${1:-build/bin}" && pwd)"
src="$(cd "$(dirname "$0")/.." && pwd)"
marked="$src/bench/marked_tone.py"
ticks_per_second="$(getconf CLK_TCK)"
utime_field=14; stime_field=15   # /proc/<pid>/stat, in clock ticks
hangup_margin=2                  # the phone hangs up this long after the measured window
settle_seconds=1                 # the window starts this long after the call's audio started
mark_every_ms=500                # as bench/marked_tone.py places its marks
rate=48000                       # the tones' rate: the device's at a 48 kHz sink and source
speaker_hz=950                   # 10 ms is 9.5 and 10.5 of their periods: a lost period turns the
microphone_hz=1050               # phase by half a period
# Raised as a desktop gives its sound server (PulseAudio's --high-priority, PipeWire's real-time
# module): a server at normal priority with every core busy feeds its streams late.
server_nice=-11
generator_latency_ms=200         # the source's generator keeps this much queued in the server
generator_quantum=1024           # PipeWire: the source's player asks for no shorter graph period
generator_spare_seconds=120      # PipeWire: its file outlasts the call's set-up and its end
start_limit_tenths=150           # 15 s for a server to answer, an endpoint to appear
rt_priority=10                   # the tests' rig policy (tests/support/rig_realtime.h)
rt=()
if [ "$realtime" = 1 ]; then
  chrt -f "$rt_priority" /bin/true 2>/dev/null || { echo "reroute_call: --realtime needs the right to use chrt -f" >&2; exit 2; }
  rt=(chrt -f "$rt_priority")
fi

work="$(mktemp -d /tmp/norvex-reroute-bench-XXXXXX)"
pids=()                          # what this script started, ended by id in reverse order
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[$i]}" 2>/dev/null || true; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[$i]}" 2>/dev/null || true; done
  if [ "$keep" = 1 ] || [ -n "${failed:-}" ]; then echo "reroute_call: the run's files are kept in $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
export ZELTO_ROOT="$work/machine" HOME="$work/home"
export LOCALAPPDATA="$HOME/AppData/Local" ZELTO_UI_TRACE="$work/ui.trace" ZELTO_AUDIO_TRACE="$work/audio.trace"
mkdir -p "$LOCALAPPDATA" "$ZELTO_ROOT/etc/corvala" "$HOME/.config/corvala" "$work/install/caCerts" "$work/pki" \
  "$work/server/runtime" "$work/server/state" "$work/server/home" "$work/server/data" \
  "$work/server/config/pipewire/pipewire.conf.d"
chmod 700 "$work/server/runtime"
(
  cd "$work/pki"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Bench CA"
  openssl req -newkey rsa:2048 -nodes -keyout phone.key -out phone.csr -subj "/CN=Bench Phone"
  openssl x509 -req -in phone.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out phone.pem -days 2
) >/dev/null 2>&1
cp "$work/pki/ca.pem" "$work/install/caCerts/corvZeltoCaCerts.pem"
printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir]\n"Path"="%s/"\n"LOG_LEVEL"=dword:00000002\n"PLAYBACK_MODE_EN"=dword:00000000\n' \
  "$work/install" > "$ZELTO_ROOT/etc/corvala/machine.reg"
printf 'Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir]\n"PairMode"="Auto"\n' \
  > "$HOME/.config/corvala/user.reg"

wait_until() { # tenths command...
  local n="$1"; shift
  for _ in $(seq 1 "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
fail() { echo "reroute_call: $1" >&2; failed=1; exit 1; }
sv="$work/server"
# The server's own processes and its clients see only this server's folders and bus.
server_env=(env -u PULSE_SERVER -u PULSE_RUNTIME_PATH -u DISPLAY -u WAYLAND_DISPLAY -u PIPEWIRE_REMOTE
            XDG_RUNTIME_DIR="$sv/runtime" HOME="$sv/home" XDG_CONFIG_HOME="$sv/config"
            XDG_STATE_HOME="$sv/state" XDG_DATA_HOME="$sv/data" PULSE_STATE_PATH="$sv/state")
if [ "$server" = pulseaudio ]; then
  server_env+=(PULSE_RUNTIME_PATH="$sv/runtime")
  export PULSE_SERVER="unix:$sv/native"
  echo "load-module module-native-protocol-unix auth-anonymous=1 socket=$sv/native" > "$sv/daemon.pa"
  "${server_env[@]}" "${rt[@]}" pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
    --realtime=yes --high-priority=yes --log-target=stderr -F "$sv/daemon.pa" > "$sv/pulseaudio.log" 2>&1 &
  pids+=($!)
else
  # pipewire-pulse makes its socket in the runtime folder's pulse/.
  export PULSE_SERVER="unix:$sv/runtime/pulse/native"
  if [ -n "$quantum" ]; then
    printf 'context.properties = {\n  default.clock.rate = %s\n  default.clock.quantum = %s\n  default.clock.min-quantum = %s\n  default.clock.max-quantum = %s\n}\n' \
      "$rate" "$quantum" "$quantum" "$quantum" > "$sv/config/pipewire/pipewire.conf.d/quantum.conf"
  fi
  "${server_env[@]}" dbus-daemon --session --nofork --nopidfile --print-address=1 > "$sv/dbus.address" 2>"$sv/dbus.log" &
  pids+=($!)
  wait_until "$start_limit_tenths" grep -q . "$sv/dbus.address" || fail "the session bus did not start"
  server_env+=(DBUS_SESSION_BUS_ADDRESS="$(head -1 "$sv/dbus.address")")
  "${server_env[@]}" "${rt[@]}" nice -n "$server_nice" pipewire > "$sv/pipewire.log" 2>&1 &
  pids+=($!)
  wait_until "$start_limit_tenths" test -S "$sv/runtime/pipewire-0" || fail "pipewire did not start"
  "${server_env[@]}" "${rt[@]}" nice -n "$server_nice" wireplumber > "$sv/wireplumber.log" 2>&1 &
  pids+=($!)
  "${server_env[@]}" "${rt[@]}" nice -n "$server_nice" pipewire-pulse > "$sv/pipewire-pulse.log" 2>&1 &
  pids+=($!)
fi
wait_until "$start_limit_tenths" pactl info || fail "the sound server did not answer"
# PulseAudio puts its main thread back to the normal policy at its start; in the rig's policy it
# goes back into the real-time class, as the tests' rig does (its device threads keep their own).
if [ "$realtime" = 1 ] && [ "$server" = pulseaudio ]; then
  for task in /proc/"${pids[-1]}"/task/*; do
    chrt -p "${task##*/}" | grep -q SCHED_OTHER && chrt -f -p "$rt_priority" "${task##*/}"
  done
fi
pactl load-module module-null-sink sink_name=pc_speaker rate="$sink_rate" channels=2 format=s16le >/dev/null
listed() { pactl list short "$1" | grep -q "	$2	"; }
if [ "$server" = pulseaudio ]; then
  pactl load-module module-null-sink sink_name=pc_microphone_feed rate=$rate channels=1 format=s16le >/dev/null
  pactl load-module module-remap-source master=pc_microphone_feed.monitor source_name=pc_microphone >/dev/null
  wait_until "$start_limit_tenths" listed sinks pc_microphone_feed || fail "the source's feed did not appear"
  wait_until "$start_limit_tenths" listed sources pc_microphone || fail "the source did not appear"
  python3 "$marked" generate --rate $rate --hz $microphone_hz 2>/dev/null \
    | "${rt[@]}" nice -n "$server_nice" pacat --raw --latency-msec=$generator_latency_ms --device=pc_microphone_feed \
        --format=s16le --rate=$rate --channels=1 &
  pids+=($!)
else
  # A null sink that presents itself as a source (pipewire-pulse has no null source), fed by a
  # player linked straight to its input: one graph with one driver, so the feed cannot drift
  # against the source as a loopback between two drivers does (it drops a quantum now and then).
  pactl load-module module-null-sink sink_name=pc_microphone media.class=Audio/Source/Virtual rate=$rate channels=1 \
    format=s16le >/dev/null
  wait_until "$start_limit_tenths" listed sources pc_microphone || fail "the source did not appear"
  python3 "$marked" generate --rate $rate --hz $microphone_hz --seconds $((seconds + generator_spare_seconds)) \
    --wav "$work/source.wav"
  "${server_env[@]}" "${rt[@]}" nice -n "$server_nice" pw-cat --playback --target 0 \
    --properties "{ node.name=pc_microphone_generator }" --latency $generator_quantum "$work/source.wav" \
    > "$sv/generator.log" 2>&1 &
  pids+=($!)
  wait_until "$start_limit_tenths" "${server_env[@]}" pw-link pc_microphone_generator:output_MONO pc_microphone:input_MONO \
    || fail "the source's player could not be linked"
fi
pactl set-default-sink pc_speaker
pactl set-default-source pc_microphone
is_default() { pactl info | grep -q "^Default $1: $2\$"; }
wait_until "$start_limit_tenths" is_default Sink pc_speaker || fail "pc_speaker did not become the default sink"
wait_until "$start_limit_tenths" is_default Source pc_microphone || fail "pc_microphone did not become the default source"

python3 "$marked" generate --rate $rate --hz $speaker_hz --wav "$work/speaker.wav"
"${rt[@]}" python3 "$marked" record --device pc_speaker.monitor --rate $rate --out "$work/monitor.raw" --stamps "$work/monitor.stamps" &
pids+=($!)
"${rt[@]}" python3 "$marked" record --device pc_microphone --rate $rate --out "$work/source.raw" --stamps "$work/source.stamps" &
pids+=($!)

cat > "$work/phone-script.txt" <<SCRIPT
expect WebServerConfig 30
expect Notify 15
expect GruuRequest 15
key AnswerCall
sleep $((seconds + settle_seconds + hangup_margin))
key EndCall
sleep 1
SCRIPT

cat > "$work/run.sh" <<RUN
ip link set lo up
"$bin/corvzeltosrv" > "$work/service.out" 2>&1 & sv=\$!
for _ in \$(seq 1 100); do grep -q "Waiting for Write Event" "$work/service.out" 2>/dev/null && break; sleep 0.1; done
${rt[*]} "$bin/vbus-host" --root "\$ZELTO_ROOT" --events "$work/vbus.jsonl" --uc-client --heartbeat 1000 \\
    --call-audio --play "$work/speaker.wav" --speaker-marks $mark_every_ms \\
    --record "$work/microphone.wav" > "$work/vbus.out" 2>&1 & vb=\$!
${rt[*]} python3 "$src/tools/phone-sim/phone_sim.py" --transport tls --cert "$work/pki/phone.pem" \\
    --key "$work/pki/phone.key" --listen 127.0.0.2 --announce --announce-from 127.0.0.2 --announce-interval 0.5 \\
    --passcode-check none --keepalive-interval 2 --gruu "sip:bench@example.test;gr=x" \\
    --script "$work/phone-script.txt" --record "$work/phone.jsonl" > "$work/phone-sim.out" 2>&1 & ps=\$!
"$bin/norvex" > "$work/norvex.out" 2>&1 & nv=\$!
echo \$nv > "$work/norvex.pid"
for _ in \$(seq 1 \$(( (60 + $seconds) * 10 ))); do
  grep -q -e '"event": "script-end"' -e '"event": "expect-timeout"' "$work/phone.jsonl" 2>/dev/null && break
  sleep 0.1
done
kill -INT \$nv; wait \$nv
kill -TERM \$vb \$ps 2>/dev/null; wait \$vb \$ps
kill -TERM \$sv; wait \$sv
RUN

cpu_ticks() { awk -v u=$utime_field -v s=$stime_field '{print $u + $s}' "/proc/$1/stat"; }

label="$server"
[ "$server" = pipewire ] && label="pipewire (quantum ${quantum:-its own})"
echo "reroute_call: a ${seconds} s call in audio re-route mode on $label ($sink_rate Hz stereo sink, marks every ${mark_every_ms} ms)"
unshare --net -- /bin/sh "$work/run.sh" &
run_pid=$!
pids+=($run_pid)
wait_until 600 grep -q '"event":"uc_call_state","state":"in_call"' "$work/vbus.jsonl" || fail "the call did not start"
sleep $settle_seconds
nv="$(cat "$work/norvex.pid")"
t0="$(date +%s.%N)"; c0="$(cpu_ticks "$nv")"
sleep "$seconds"
t1="$(date +%s.%N)"; c1="$(cpu_ticks "$nv")"
wait $run_pid || true
# The recorders hold the rest of what the server played.
for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
pids=()

python3 "$marked" analyse --hz $speaker_hz --raw "$work/monitor.raw" --rate $rate --stamps "$work/monitor.stamps" \
  --departures "$work/vbus.jsonl" > "$work/speaker.json"
python3 "$marked" analyse --hz $microphone_hz --wav "$work/microphone.wav" > "$work/microphone.json"
python3 "$marked" analyse --hz $microphone_hz --raw "$work/source.raw" --rate $rate > "$work/source.json"

python3 - "$work" "$server" "${quantum:-0}" "$c0" "$c1" "$t0" "$t1" "$ticks_per_second" "$figures" <<'PY'
import json, os, sys
work, server, quantum = sys.argv[1], sys.argv[2], int(sys.argv[3])
c0, c1, t0, t1, hz = int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6]), float(sys.argv[7]), int(sys.argv[8])
figures_path = sys.argv[9]
US_PER_S = 1e6
load = lambda name: json.load(open(os.path.join(work, name + ".json")))
row = {"server": server, "quantum": quantum, "speaker": load("speaker"), "microphone": load("microphone"),
       "source": load("source")}
# The layer's streams of the call: per flow, the one that ran longest.
streams = {}
trace = os.path.join(work, "audio.trace")
for line in open(trace) if os.path.exists(trace) else []:
    r = json.loads(line)
    if r.get("event") != "audio_stream_closed" or not r["rate"] or not r["period_frames"]:
        continue
    if r["running_usec"] > streams.get(r["flow"], {}).get("running_usec", -1):
        streams[r["flow"]] = r
for flow, r in streams.items():
    periods = r["running_usec"] / US_PER_S * r["rate"] / r["period_frames"]
    row[flow] = {"events_per_period": round(r["events"] / periods, 4) if periods else None,
                 "moved_per_period": round(r["periods_moved"] / periods, 4) if periods else None,
                 "seconds": round(r["running_usec"] / US_PER_S, 1), "endpoint": r["endpoint"],
                 "underflows": r.get("underflows")}
cpu, wall = (c1 - c0) / hz, t1 - t0
row["cpu_s_per_minute"] = round(cpu * 60 / wall, 2)

def gaps(d):
    g = d.get("gaps", [])
    silent = sum(1 for x in g if x["kind"] == "silence")
    return "%d (%d silence, %d phase)" % (len(g), silent, len(g) - silent)

for name, what in (("speaker", "speaker, sink's monitor"), ("microphone", "microphone, UC client"),
                   ("source", "PC source, as recorded")):
    d = row[name]
    if d.get("silent") or not d.get("marks"):
        print("   %-26s no tone" % what)
        continue
    print("   %-26s %.1f Hz %.1f dBFS, gaps %s, %d marks over %.1f s: %d samples lost, %d inserted (%.3f %%)"
          % (what, d["frequency"], d["tone_dbfs"], gaps(d), d["marks"], d["marked_seconds"], d["lost_samples"],
             d["inserted_samples"], d["changed_percent"]))
    for g in d.get("gaps", [])[:5]:
        print("      %s" % ("%.2f ms of silence at %.3f s" % (g["ms"], g["at"]) if g["kind"] == "silence"
                            else "phase jump of %.1f samples at %.3f s" % (g["samples"], g["at"])))
for flow in ("render", "capture"):
    r = row.get(flow)
    print("   %-26s %s" % ("buffer events, " + flow, "%.4f per 10 ms period (%.4f periods moved) over %.1f s%s" %
                            (r["events_per_period"], r["moved_per_period"], r["seconds"],
                             ", the server ran dry %s times" % r["underflows"] if flow == "render" else "")
                            if r else "no stream record"))
lat = row["speaker"].get("latency_ms")
print("   %-26s %s" % ("latency, UC client to sink", "median %.1f ms, 95th percentile %.1f ms, min %.1f, max %.1f (%d of %d marks)"
                       % (lat["median"], lat["p95"], lat["min"], lat["max"], lat["count"], lat["sent"]) if lat else "no mark matched"))
print("   %-26s %.2f s per minute of call (%.1f %% of one core over %.0f s)" % ("re-route CPU", cpu * 60 / wall, 100 * cpu / wall, wall))
if figures_path:
    with open(figures_path, "a") as f:
        f.write(json.dumps(row) + "\n")
PY

if [ "$playback" = 1 ]; then
  echo "playback mode, for comparison (bench/call_cpu.sh):"
  "$src/bench/call_cpu.sh" --seconds "$seconds" "$bin" | sed 's/^/   /'
  echo "   playback latency: not measured (the phone's side has no clock shared with the UC client)"
fi
