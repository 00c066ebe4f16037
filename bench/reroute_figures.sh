#!/usr/bin/env bash
# bench/reroute_call.sh's figures for every sound server a desktop may run, in one table:
# PulseAudio, and PipeWire at quanta 256, 512 and 1024 (its graph's period in frames), each a call
# of N seconds in audio re-route mode. Per server: the gaps in each tone (runs of 5 ms or more of
# silence, jumps of the tone's phase), the samples lost and inserted as a share of the call, both
# directions; the buffer events per 10 ms period of the layer's render and capture streams; the
# delay from the UC client's sample to the sink's monitor (median, 95th percentile; at most 62 ms
# median on PulseAudio is the aim). The PC source's own gaps and changes (as a recorder of it gets
# them) stand beside the microphone's, so the generator's faults are not taken for the path's.
# With --busy, stress-ng keeps every core busy (--cpu 16) for all the calls; with --realtime the
# server and the measuring chain run in the real-time class (bench/reroute_call.sh --realtime).
#
# Usage: bench/reroute_figures.sh [--seconds N] [--busy] [--realtime] [BIN_DIR]
#        (defaults 60 s, build/bin; as root)
set -euo pipefail
seconds=60
busy=0
realtime=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --busy) busy=1; shift ;;
    --realtime) realtime=(--realtime); shift ;;
    *) break ;;
  esac
done
bin="$(cd "${1:-build/bin}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
runs=("pulseaudio" "pipewire 256" "pipewire 512" "pipewire 1024")
busy_workers=16
latency_aim_ms=62
changed_aim_percent=0.1

figures="$(mktemp /tmp/norvex-reroute-figures-XXXXXX.jsonl)"
stress_pid=""
cleanup() {
  if [ -n "$stress_pid" ]; then kill -TERM "$stress_pid" 2>/dev/null; wait "$stress_pid" 2>/dev/null || true; fi
  rm -f "$figures"
}
trap cleanup EXIT
if [ "$busy" = 1 ]; then
  stress-ng --cpu "$busy_workers" --quiet > /dev/null 2>&1 &
  stress_pid=$!
fi

for run in "${runs[@]}"; do
  set -- $run
  args=(--seconds "$seconds" --no-playback --server "$1" --figures "$figures" "${realtime[@]}")
  [ $# -gt 1 ] && args+=(--quantum "$2")
  "$here/reroute_call.sh" "${args[@]}" "$bin" 2> >(grep -v -e '^Connection failure' -e '^Stream error' >&2) \
    || echo "reroute_figures: the call on $run failed" >&2
done

echo
echo "re-route calls of ${seconds} s$([ "$busy" = 1 ] && echo ", every core busy (stress-ng --cpu $busy_workers)")$([ ${#realtime[@]} -gt 0 ] && echo ", server and measuring chain in the real-time class")"
python3 - "$figures" "$latency_aim_ms" "$changed_aim_percent" <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
latency_aim, changed_aim = float(sys.argv[2]), float(sys.argv[3])

def gaps(d):
    return "-" if d.get("silent") or "gaps" not in d else str(len(d["gaps"]))

def changed(d):
    if d.get("changed_percent") is None:
        return "-"
    return "%d/%d %.3f%%" % (d["lost_samples"], d["inserted_samples"], d["changed_percent"])

def cadence(r, flow):
    return "%.3f" % r[flow]["events_per_period"] if r.get(flow) else "-"

head = ("server", "gaps spk", "gaps mic", "gaps src", "lost/inserted spk", "lost/inserted mic",
        "lost/inserted src", "ev/10ms ren", "ev/10ms cap", "latency med", "p95")
fmt = "%-16s %8s %8s %8s %20s %20s %20s %11s %11s %11s %7s"
print(fmt % head)
for r in rows:
    name = r["server"] + (" q%d" % r["quantum"] if r["quantum"] else "")
    lat = r["speaker"].get("latency_ms")
    print(fmt % (name, gaps(r["speaker"]), gaps(r["microphone"]), gaps(r["source"]), changed(r["speaker"]),
                 changed(r["microphone"]), changed(r["source"]), cadence(r, "render"), cadence(r, "capture"),
                 "%.1f ms" % lat["median"] if lat else "-", "%.1f" % lat["p95"] if lat else "-"))
print("lost/inserted: samples lost/inserted at 48 kHz over the marked call, and their share (aim: at most %.1f%%, "
      "no gap); spk: the sink's monitor, mic: the UC client's microphone, src: the PC source as recorded; "
      "latency: the UC client's sample to the sink's monitor (aim on PulseAudio: median at most %.0f ms)"
      % (changed_aim, latency_aim))
PY
