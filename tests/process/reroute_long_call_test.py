#!/usr/bin/env python3
"""A minute-long call in audio re-route mode on one sound server, judged on what a user hears.

bench/reroute_call.sh carries the call with marked tones both ways (the UC client's into the PC's
default sink, the PC's default source into the UC client) on a private server whose processes,
like the simulators and the recorders, run in the real-time class, as the rest of the tests' rig.
The call passes when, in both directions, the tone has no run of silence and no jump of its phase
of 5 ms or more, at most 0.1 % of its samples were lost or inserted between the marks, and the
platform audio layer's buffer event came once per 10 ms period of each stream, on average. The
figures are printed whatever the outcome; the delay from the UC client to the sink is printed, not
judged (bench/reroute_figures.sh holds it against its aim).

Usage: reroute_long_call_test.py BIN_DIR pulseaudio|pipewire [QUANTUM] [--seconds N]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CALL = os.path.join(HERE, "..", "..", "bench", "reroute_call.sh")
CHANGED_AT_MOST_PERCENT = 0.1
# Events per 10 ms period, averaged over the stream's life: a layer that signals once per server
# callback strays far from 1 (a 1024-frame quantum gives about 0.47).
CADENCE_LOW, CADENCE_HIGH = 0.95, 1.05
# The marks come every 500 ms; the call must carry nearly all of them, or the measure means nothing.
MARKS_PER_SECOND = 2
MARKS_SHARE_AT_LEAST = 0.9


def judge(row, seconds):
    faults = []
    for name, what in (("speaker", "the sink's monitor"), ("microphone", "the UC client's microphone")):
        d = row.get(name, {})
        if d.get("silent") or not d.get("marks"):
            faults.append("%s: no tone" % what)
            continue
        for g in d.get("gaps", []):
            faults.append("%s: %s" % (what, "%.2f ms of silence at %.3f s" % (g["ms"], g["at"])
                                      if g["kind"] == "silence" else
                                      "the phase jumps by %.1f samples at %.3f s" % (g["samples"], g["at"])))
        if d["marks"] < MARKS_SHARE_AT_LEAST * MARKS_PER_SECOND * seconds:
            faults.append("%s: only %d marks in a %d s call" % (what, d["marks"], seconds))
        if d["changed_percent"] is None or d["changed_percent"] > CHANGED_AT_MOST_PERCENT:
            faults.append("%s: %d samples lost and %d inserted (%s %%)"
                          % (what, d["lost_samples"], d["inserted_samples"], d["changed_percent"]))
    for flow in ("render", "capture"):
        r = row.get(flow)
        if not r or r.get("events_per_period") is None:
            faults.append("the %s stream left no record" % flow)
        elif not CADENCE_LOW <= r["events_per_period"] <= CADENCE_HIGH:
            faults.append("the %s stream's buffer event came %.4f times per 10 ms period"
                          % (flow, r["events_per_period"]))
    return faults


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("bin_dir")
    p.add_argument("server", choices=("pulseaudio", "pipewire"))
    p.add_argument("quantum", nargs="?")
    p.add_argument("--seconds", type=int, default=60)
    args = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="zelto-reroute-long-") as work:
        figures = os.path.join(work, "figures.jsonl")
        command = [CALL, "--seconds", str(args.seconds), "--no-playback", "--realtime", "--server", args.server,
                   "--figures", figures]
        if args.quantum:
            command += ["--quantum", args.quantum]
        rc = subprocess.call(command + [args.bin_dir])
        if rc != 0 or not os.path.exists(figures):
            print("reroute_long_call: the call did not complete (exit %d)" % rc)
            return 1
        with open(figures) as f:
            row = json.loads(f.readline())
    faults = judge(row, args.seconds)
    for fault in faults:
        print("FAIL: " + fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
