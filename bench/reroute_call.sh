#!/usr/bin/env bash
# The re-route path's cost and delay during a call: a private PulseAudio daemon stands for the
# PC's sound server (default sink: a stereo null sink, 48 kHz unless asked; default source: a 1 kHz
# tone),
# CorvZeltoSrv runs, the bus simulator plays the UC client and the phone simulator carries the call
# control; norvex runs in audio re-route mode (PLAYBACK_MODE_EN 0) in a network namespace of its
# own and carries a call of N seconds.
#
# - Latency: the UC client's speaker signal sounds for one 10 ms period every 500 ms and the
#   simulator logs the monotonic time each such period leaves it; a reader of the default sink's
#   monitor (parec, 2 ms pieces) takes the monotonic time each burst arrives there. The delay of a
#   burst is its arrival less its departure: the UC client's sample to the sink's monitor (the
#   link, the playback ring, the render thread, the sound server's buffer).
# - CPU: norvex's user+system time from /proc/<pid>/stat over N seconds of the call, per minute
#   of call, beside the same figure of a playback-mode call (bench/call_cpu.sh, unless
#   --no-playback).
#
# Usage: bench/reroute_call.sh [--seconds N] [--sink-rate HZ] [--no-playback] [BIN_DIR]
#        (defaults 60 s, a 48000 Hz sink, build/bin; a sink at another rate is switched by the service
#        and converted by the server)
set -euo pipefail
seconds=60
playback=1
sink_rate=48000
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --no-playback) playback=0; shift ;;
    --sink-rate) sink_rate="$2"; shift 2 ;;
    *) break ;;
  esac
done
bin="$(cd "${1:-build/bin}" && pwd)"
src="$(cd "$(dirname "$0")/.." && pwd)"
ticks_per_second="$(getconf CLK_TCK)"
utime_field=14; stime_field=15   # /proc/<pid>/stat, in clock ticks
hangup_margin=2                  # the phone hangs up this long after the measured window
settle_seconds=1                 # the window starts this long after the call's audio started
mark_every_ms=500
rate=48000

work="$(mktemp -d /tmp/norvex-reroute-bench-XXXXXX)"
pulse_pid=""
cleanup() {
  if [ -n "$pulse_pid" ]; then kill -TERM "$pulse_pid" 2>/dev/null; wait "$pulse_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export ZELTO_ROOT="$work/machine" HOME="$work/home"
export LOCALAPPDATA="$HOME/AppData/Local" ZELTO_UI_TRACE="$work/ui.trace"
mkdir -p "$LOCALAPPDATA" "$ZELTO_ROOT/etc/corvala" "$HOME/.config/corvala" "$work/install/caCerts" "$work/pki" \
  "$work/pulse/runtime" "$work/pulse/state" "$work/pulse/home"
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

cat > "$work/pulse/daemon.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$work/pulse/native
load-module module-null-sink sink_name=pc_speaker rate=$sink_rate channels=2 format=s16le
load-module module-null-sink sink_name=pc_microphone_feed rate=$rate channels=1 format=float32le
load-module module-sine sink=pc_microphone_feed frequency=1000
load-module module-remap-source master=pc_microphone_feed.monitor source_name=pc_microphone
set-default-sink pc_speaker
set-default-source pc_microphone
PA
PULSE_RUNTIME_PATH="$work/pulse/runtime" PULSE_STATE_PATH="$work/pulse/state" HOME="$work/pulse/home" \
  XDG_RUNTIME_DIR="$work/pulse/runtime" XDG_CONFIG_HOME="$work/pulse/home" PULSE_SERVER= \
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no --realtime=no \
  --high-priority=no --log-target=stderr -F "$work/pulse/daemon.pa" > "$work/pulse/daemon.log" 2>&1 &
pulse_pid=$!
export PULSE_SERVER="unix:$work/pulse/native"
for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done

# The monitor's reader: the monotonic time (µs) at which each burst begins there, one a line.
python3 - "$work/arrivals.txt" "$rate" > "$work/reader.out" 2>&1 <<'PY' &
import os, signal, subprocess, sys, time
out, rate = sys.argv[1], int(sys.argv[2])
THRESHOLD = 1000          # well above silence, well below the -12 dBFS burst
QUIET_SAMPLES = rate // 10  # a burst starts after at least 100 ms of silence
p = subprocess.Popen(["parec", "--raw", "--latency-msec=2", "--device=pc_speaker.monitor", "--format=s16le",
                      "--rate=%d" % rate, "--channels=1"], stdout=subprocess.PIPE)
def stop(*_):
    p.kill()
    sys.exit(0)
signal.signal(signal.SIGTERM, stop)
quiet = QUIET_SAMPLES
with open(out, "w") as f:
    while True:
        chunk = os.read(p.stdout.fileno(), 4096)
        arrived = time.monotonic_ns() // 1000
        if not chunk:
            break
        n = len(chunk) // 2
        for i in range(n):
            v = int.from_bytes(chunk[2 * i:2 * i + 2], "little", signed=True)
            if abs(v) > THRESHOLD:
                if quiet >= QUIET_SAMPLES:
                    # This sample left the sink (n - i) samples before the piece arrived.
                    f.write("%d\n" % (arrived - (n - i) * 1000000 // rate))
                    f.flush()
                quiet = 0
            else:
                quiet += 1
PY
reader_pid=$!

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
"$bin/vbus-host" --root "\$ZELTO_ROOT" --events "$work/vbus.jsonl" --uc-client --heartbeat 1000 \\
    --call-audio --tone-hz 1000 --tone-dbfs -12 --speaker-marks $mark_every_ms \\
    --record "$work/microphone.wav" > "$work/vbus.out" 2>&1 & vb=\$!
python3 "$src/tools/phone-sim/phone_sim.py" --transport tls --cert "$work/pki/phone.pem" \\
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

echo "reroute_call: a ${seconds} s call in audio re-route mode ($sink_rate Hz stereo sink, UC client marks every ${mark_every_ms} ms)"
unshare --net -- /bin/sh "$work/run.sh" &
run_pid=$!
for _ in $(seq 1 600); do
  grep -q '"event":"uc_call_state","state":"in_call"' "$work/vbus.jsonl" 2>/dev/null && break
  sleep 0.1
done
sleep $settle_seconds
nv="$(cat "$work/norvex.pid")"
t0="$(date +%s.%N)"; c0="$(cpu_ticks "$nv")"
sleep "$seconds"
t1="$(date +%s.%N)"; c1="$(cpu_ticks "$nv")"
wait $run_pid || true
kill -TERM $reader_pid 2>/dev/null || true
wait $reader_pid 2>/dev/null || true

python3 - "$work/vbus.jsonl" "$work/arrivals.txt" "$c0" "$c1" "$t0" "$t1" "$ticks_per_second" <<'PY'
import json, sys
events, arrivals_path = sys.argv[1], sys.argv[2]
c0, c1, t0, t1, hz = int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6]), int(sys.argv[7])
MATCH_LIMIT_US = 400000   # a burst's arrival belongs to the last mark sent before it, within this
marks = [json.loads(l)["monotonic_us"] for l in open(events) if '"speaker_mark"' in l]
arrivals = [int(l) for l in open(arrivals_path) if l.strip()]
delays = []
for a in arrivals:
    before = [m for m in marks if m <= a and a - m < MATCH_LIMIT_US]
    if before:
        delays.append((a - max(before)) / 1000.0)
cpu = (c1 - c0) / hz
wall = t1 - t0
print("   re-route CPU: %.2f s per minute of call (%.1f %% of one core over %.0f s)" % (cpu * 60 / wall, 100 * cpu / wall, wall))
if delays:
    d = sorted(delays)
    pick = lambda q: d[min(len(d) - 1, int(q * len(d)))]
    print("   re-route latency, UC client's sample to the sink's monitor: median %.1f ms, 95th percentile %.1f ms, "
          "min %.1f ms, max %.1f ms (%d of %d marks)" % (pick(0.5), pick(0.95), d[0], d[-1], len(d), len(marks)))
else:
    print("   re-route latency: no mark reached the sink's monitor (%d marks sent, %d bursts heard)" % (len(marks), len(arrivals)))
PY

if [ "$playback" = 1 ]; then
  echo "playback mode, for comparison (bench/call_cpu.sh):"
  "$src/bench/call_cpu.sh" --seconds "$seconds" "$bin" | sed 's/^/   /'
  echo "   playback latency: not measured (the phone's side has no clock shared with the UC client)"
fi
