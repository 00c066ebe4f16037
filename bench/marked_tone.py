#!/usr/bin/env python3
"""A tone with marks, to measure a sound path by what comes out of it.

The signal: a sine at -12 dBFS whose level rises to -6 dBFS for the first 10 ms of every mark
interval (500 ms), its phase running on unbroken. The tone lets tone_check.py find gaps (silence,
a jump of the phase); the marks are sample-exact points of the sender's timeline. Between two
marks the receiver should count exactly the interval's samples: more is audio inserted, fewer is
audio lost. A mark's arrival against the time it was sent is the path's delay.

  generate --rate R --hz F [--wav PATH --seconds S]   raw s16le mono on standard output, endless;
                                                      or S seconds as a WAV file
  record --device D --rate R --out RAW --stamps TXT   a server's source (parec) into RAW, with one
                                                      line "<samples so far> <monotonic µs>" per
                                                      piece received, until SIGTERM
  analyse --hz F (--wav PATH | --raw RAW --rate R) [--stamps TXT --departures JSONL]
                                                      gaps, marks, samples lost and inserted,
                                                      and with stamps and departures the delay
                                                      of each mark; one JSON object
"""

import argparse
import bisect
import cmath
import json
import math
import os
import signal
import subprocess
import sys
import time
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "phone-sim"))
import tone_check  # noqa: E402

TONE_DBFS = -12.0
MARK_DBFS = -6.0
MARK_EVERY_S = 0.5
MARK_LENGTH_S = 0.01
FULL_SCALE = 32767
# The level is read over 20 ms windows: a whole number of periods of the tones used (950 and
# 1050 Hz), so a steady tone reads steady.
LEVEL_WINDOW_S = 0.02
# A block this long is loud when its RMS lies this far above the median block's.
SCAN_BLOCK_S = 0.001
LOUD_RATIO = 1.5
# An interval whose sample count is off by no more than this many samples is whole (a resampler
# places a mark within a sample or two).
WHOLE_TOLERANCE_SAMPLES = 2
# A piece's stamp is late by the reader's own delay; the earliest in this neighbourhood is taken.
STAMP_WINDOW_S = 2.0
# A mark's arrival belongs to the last departure before it, within this.
MATCH_LIMIT_US = 400000
US_PER_S = 1000000
RECORD_LATENCY_MS = "2"
LOOP_S = 10
READ_BYTES = 4096


def signal_samples(rate, hz, start, count):
    amplitude = FULL_SCALE * 10 ** (TONE_DBFS / 20)
    mark_amplitude = FULL_SCALE * 10 ** (MARK_DBFS / 20)
    every = int(round(MARK_EVERY_S * rate))
    length = int(round(MARK_LENGTH_S * rate))
    step = 2 * math.pi * hz / rate
    out = bytearray()
    for n in range(start, start + count):
        a = mark_amplitude if n % every < length else amplitude
        out += int(round(a * math.sin(step * n))).to_bytes(2, "little", signed=True)
    return bytes(out)


def generate(args):
    # LOOP_S holds whole periods of a whole-hertz tone and whole mark intervals: looped, the tone
    # and the marks run on unbroken.
    if args.wav:
        with wave.open(args.wav, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(args.rate)
            w.writeframes(signal_samples(args.rate, args.hz, 0, int(args.seconds * args.rate)))
        return 0
    loop = signal_samples(args.rate, args.hz, 0, int(LOOP_S * args.rate))
    out = sys.stdout.buffer
    try:
        while True:
            out.write(loop)
            out.flush()
    except BrokenPipeError:
        return 0


def record(args):
    p = subprocess.Popen(["parec", "--raw", "--latency-msec=" + RECORD_LATENCY_MS, "--device=" + args.device,
                          "--format=s16le", "--rate=%d" % args.rate, "--channels=1"], stdout=subprocess.PIPE)

    def stop(*_):
        # parec's end ends the loop below, which closes the files whole.
        p.kill()

    signal.signal(signal.SIGTERM, stop)
    total = 0
    with open(args.out, "wb") as raw, open(args.stamps, "w") as stamps:
        while True:
            chunk = os.read(p.stdout.fileno(), READ_BYTES)
            now = time.monotonic_ns() // 1000
            if not chunk:
                return 0
            raw.write(chunk)
            total += len(chunk)
            stamps.write("%d %d\n" % (total // 2, now))


def read_samples(args):
    if args.wav:
        samples, rate = tone_check.read_wav(args.wav)
        return samples, rate
    data = open(args.raw, "rb").read()
    n = len(data) // 2
    return [int.from_bytes(data[2 * i:2 * i + 2], "little", signed=True) / 32768.0 for i in range(n)], args.rate


def envelope(samples, rate, hz, start, end):
    """The tone's amplitude over the window [n, n + W) for each n in [start, end)."""
    w = int(round(LEVEL_WINDOW_S * rate))
    lo, hi = max(0, start), min(len(samples), end + w)
    omega = 2 * math.pi * hz / rate
    acc = [0j]
    for k in range(lo, hi):
        acc.append(acc[-1] + samples[k] * cmath.exp(-1j * omega * k))
    return [(n, 2 * abs(acc[n - lo + w] - acc[n - lo]) / w) for n in range(lo, hi - w)]


def find_marks(samples, rate, hz):
    """The sample index at which each mark begins, to a fraction of a sample."""
    block = max(1, int(round(SCAN_BLOCK_S * rate)))
    energies = []
    for b in range(0, len(samples) - block + 1, block):
        energies.append(sum(s * s for s in samples[b:b + block]))
    sounding = sorted(e for e in energies if e > 0)
    if not sounding:
        return []
    typical = sounding[len(sounding) // 2]
    loud = [e > typical * LOUD_RATIO ** 2 for e in energies]
    w = int(round(LEVEL_WINDOW_S * rate))
    length = int(round(MARK_LENGTH_S * rate))
    marks = []
    for i, is_loud in enumerate(loud):
        if not is_loud or (i > 0 and loud[i - 1]):
            continue
        guess = i * block
        # The window's start n sees the mark's first sample s enter at n = s - W and all of it
        # at n = s - W + L: the level's half-way point lies at s - W + L / 2.
        env = envelope(samples, rate, hz, guess - w - 2 * block, guess - w + length + 2 * block)
        if len(env) < 3:
            continue
        base = min(e for _, e in env[:block])
        top = max(e for _, e in env)
        half = (base + top) / 2
        for (n0, e0), (n1, e1) in zip(env, env[1:]):
            if e0 < half <= e1:
                at = n0 + (half - e0) / (e1 - e0) * (n1 - n0)
                marks.append(at + w - length / 2)
                break
    return marks


def intervals(marks, rate):
    """Per pair of neighbouring marks: the samples more (+) or fewer (-) than whole intervals."""
    every = MARK_EVERY_S * rate
    out = []
    for a, b in zip(marks, marks[1:]):
        span = b - a
        whole = max(1, round(span / every))
        out.append(span - whole * every)
    return out


def arrival_times(marks, rate, stamps_path):
    """Monotonic µs at which each mark's first sample came out of the recorder."""
    stamps = []
    for line in open(stamps_path):
        parts = line.split()
        if len(parts) == 2:
            count, us = int(parts[0]), int(parts[1])
            stamps.append((count, us - count * US_PER_S / rate))
    counts = [c for c, _ in stamps]
    reach = int(STAMP_WINDOW_S * rate)
    out = []
    for m in marks:
        lo, hi = bisect.bisect_left(counts, m - reach), bisect.bisect_right(counts, m + reach)
        if lo >= hi:
            continue
        out.append(min(o for _, o in stamps[lo:hi]) + m * US_PER_S / rate)
    return out


def percentile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]


def analyse(args):
    samples, rate = read_samples(args)
    wav_path = args.wav
    if not wav_path:
        wav_path = args.raw + ".wav"
        with wave.open(wav_path, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(rate)
            w.writeframes(open(args.raw, "rb").read())
    tone = tone_check.analyse(wav_path)
    result = {"rate": rate, "frequency": tone.get("frequency"), "tone_dbfs": tone.get("tone_dbfs"),
              "gaps": tone.get("gaps", []), "silent": bool(tone.get("silent"))}
    marks = find_marks(samples, rate, args.hz)
    devs = intervals(marks, rate)
    off = [d for d in devs if abs(d) > WHOLE_TOLERANCE_SAMPLES]
    span = marks[-1] - marks[0] if len(marks) > 1 else 0
    result.update({
        "marks": len(marks),
        "marked_seconds": round(span / rate, 3),
        "intervals_off": len(off),
        "inserted_samples": round(sum(d for d in off if d > 0)),
        "lost_samples": round(-sum(d for d in off if d < 0)),
        "changed_percent": round(100.0 * sum(abs(d) for d in off) / span, 4) if span else None,
    })
    if args.stamps and args.departures:
        departures = sorted(json.loads(l)["monotonic_us"] for l in open(args.departures) if '"speaker_mark"' in l)
        delays = []
        for a in arrival_times(marks, rate, args.stamps):
            i = bisect.bisect_right(departures, a) - 1
            if i >= 0 and a - departures[i] < MATCH_LIMIT_US:
                delays.append((a - departures[i]) / 1000.0)
        result["latency_ms"] = {"median": round(percentile(delays, 0.5), 1), "p95": round(percentile(delays, 0.95), 1),
                                "min": round(min(delays), 1), "max": round(max(delays), 1),
                                "count": len(delays), "sent": len(departures)} if delays else None
    print(json.dumps(result))
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)
    g = sub.add_parser("generate")
    g.add_argument("--rate", type=int, required=True)
    g.add_argument("--hz", type=float, required=True)
    g.add_argument("--wav")
    g.add_argument("--seconds", type=float, default=LOOP_S)
    r = sub.add_parser("record")
    r.add_argument("--device", required=True)
    r.add_argument("--rate", type=int, required=True)
    r.add_argument("--out", required=True)
    r.add_argument("--stamps", required=True)
    a = sub.add_parser("analyse")
    a.add_argument("--hz", type=float, required=True)
    a.add_argument("--wav")
    a.add_argument("--raw")
    a.add_argument("--rate", type=int)
    a.add_argument("--stamps")
    a.add_argument("--departures")
    args = p.parse_args()
    return {"generate": generate, "record": record, "analyse": analyse}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
