#!/usr/bin/env python3
"""Dominant frequency and level of a WAV file, its gaps, and an optional check of all three.

The frequency comes from an averaged, Hann-windowed spectrum with interpolation between bins;
the level of that tone from a single-frequency DFT over short windows (so that a small error in
the frequency costs no level). Levels are in dBFS where a full-scale sine is 0 dBFS. Leading and
trailing silence is left out, and the first --skip seconds (a codec's start-up).

Gaps inside the tone fail any check that expects a tone: a run of near-zero samples (40 dB or more
below the tone's peak) of 5 ms or more, where a dropout was filled with silence; and a jump of the
tone's phase, where audio was lost or inserted. The phase is tracked block by block (5 ms
Hann-windowed blocks demodulated at the tone's frequency): a clean tone keeps it, a constant
frequency error turns it at a steady rate, and a step of more than two samples' worth of the tone
is a jump (a slip of one sample, as a resampler may make, is not). A loss of a whole number of the
tone's periods leaves the phase where it was and cannot be seen.

Exit code: 0 when every given expectation holds (or none is given), 1 when one fails, 2 when the
file cannot be read."""

import argparse
import array
import cmath
import json
import math
import sys
import wave

FFT_SIZE = 4096
MIN_FFT_SIZE = 256
MAX_FFT_BLOCKS = 16
LOWEST_BIN = 2                   # DC and its neighbour are never the tone
LEVEL_WINDOW_S = 0.1
SILENCE_DBFS = -60.0             # quieter 10 ms blocks at either end are trimmed
TRIM_BLOCK_S = 0.01
SINE_RMS_TO_PEAK_DB = 10 * math.log10(2)  # a sine's peak is 3.01 dB above its RMS
DEFAULT_SKIP_S = 0.05
DEFAULT_FREQ_TOL_HZ = 5.0
DEFAULT_DBFS_TOL = 1.5
GAP_S = 0.005                    # a silent run or a block of lost audio this long is a gap
NEAR_ZERO_DB = -40.0             # below the tone's peak: a sample of a silent run
PHASE_BLOCK_S = 0.005
PHASE_BLOCK_PERIODS = 2          # a block holds at least this many of the tone's periods
PHASE_VALID_SHARE = 0.5          # of the median block magnitude: a block that carries the tone
PHASE_JUMP_SAMPLES = 2.0         # a phase step beyond this many samples of the tone is a jump
EXIT_PASS, EXIT_FAIL, EXIT_UNREADABLE = 0, 1, 2
FLOOR = 1e-12


def read_wav(path):
    """Samples of the first channel as floats in [-1, 1), and the sample rate."""
    with wave.open(path, "rb") as w:
        width, channels, rate = w.getsampwidth(), w.getnchannels(), w.getframerate()
        raw = w.readframes(w.getnframes())
    if width == 2:
        values = array.array("h")
        values.frombytes(raw[:len(raw) - len(raw) % 2])
        if sys.byteorder == "big":
            values.byteswap()
        samples = [v / 32768.0 for v in values[::channels]]
    else:
        step = width * channels
        full = float(1 << (8 * width - 1))
        samples = []
        for i in range(0, len(raw) - step + 1, step):
            chunk = raw[i:i + width]
            if width == 1:   # 8-bit WAV is unsigned
                samples.append((chunk[0] - 128) / 128.0)
            else:
                samples.append(int.from_bytes(chunk, "little", signed=True) / full)
    return samples, rate


def rms(values):
    return math.sqrt(sum(v * v for v in values) / len(values)) if values else 0.0


def db(value):
    return 20 * math.log10(max(value, FLOOR))


def sound_bounds(samples, rate):
    """Start and end index of the samples without their leading and trailing silence."""
    block = max(1, int(rate * TRIM_BLOCK_S))
    limit = 10 ** ((SILENCE_DBFS - SINE_RMS_TO_PEAK_DB) / 20)
    start, end = 0, len(samples)
    while start < end and rms(samples[start:start + block]) < limit:
        start += block
    while end > start and rms(samples[max(start, end - block):end]) < limit:
        end -= block
    return start, end


def trim_silence(samples, rate):
    start, end = sound_bounds(samples, rate)
    return samples[start:end]


def fft(values):
    """Iterative radix-2 FFT of a list whose length is a power of two."""
    n = len(values)
    out = list(values)
    j = 0
    for i in range(1, n):
        bit = n >> 1
        while j & bit:
            j ^= bit
            bit >>= 1
        j |= bit
        if i < j:
            out[i], out[j] = out[j], out[i]
    size = 2
    while size <= n:
        step = cmath.exp(-2j * math.pi / size)
        half = size // 2
        for start in range(0, n, size):
            w = 1.0
            for k in range(start, start + half):
                t = w * out[k + half]
                out[k + half] = out[k] - t
                out[k] += t
                w *= step
        size *= 2
    return out


def hann(n):
    return [0.5 - 0.5 * math.cos(2 * math.pi * i / n) for i in range(n)]


def dominant_frequency(samples, rate):
    size = FFT_SIZE
    while size > MIN_FFT_SIZE and size > len(samples):
        size //= 2
    window = hann(size)
    count = max(1, min(MAX_FFT_BLOCKS, len(samples) // size))
    stride = max(size, (len(samples) - size) // count) if count > 1 else size
    power = [0.0] * (size // 2)
    for b in range(count):
        block = samples[b * stride:b * stride + size]
        block = block + [0.0] * (size - len(block))
        spectrum = fft([s * w for s, w in zip(block, window)])
        for k in range(size // 2):
            power[k] += abs(spectrum[k]) ** 2
    k = max(range(LOWEST_BIN, size // 2 - 1), key=power.__getitem__)
    a, b, c = (math.log(max(power[i], FLOOR)) for i in (k - 1, k, k + 1))
    denominator = a - 2 * b + c
    delta = 0.5 * (a - c) / denominator if denominator < 0 else 0.0
    return (k + delta) * rate / size


def tone_amplitudes(samples, rate, hz):
    """The sine's peak amplitude at HZ in each short window (Hann-weighted DFT)."""
    n = min(int(rate * LEVEL_WINDOW_S), len(samples))
    window = hann(n)
    gain = sum(window) / 2
    turn = cmath.exp(-2j * math.pi * hz / rate)
    amplitudes = []
    for start in range(0, len(samples) - n + 1, n):
        acc, phase = 0j, 1 + 0j
        for s, w in zip(samples[start:start + n], window):
            acc += s * w * phase
            phase *= turn
        amplitudes.append(abs(acc) / gain)
    return amplitudes


def silent_runs(samples, rate, amplitude, offset=0):
    """Runs of GAP_S or more of samples quieter than NEAR_ZERO_DB below AMPLITUDE, as gaps
    (times counted from OFFSET samples before the first)."""
    limit = amplitude * 10 ** (NEAR_ZERO_DB / 20)
    shortest = max(1, int(round(GAP_S * rate)))
    loud = [i for i, s in enumerate(samples) if abs(s) >= limit]
    if not loud:
        return []
    # Only between the first and the last sound: the tone's own start and end are no gaps.
    gaps = []
    for before, after in zip(loud, loud[1:]):
        run = after - before - 1
        if run >= shortest:
            gaps.append({"kind": "silence", "at": round((offset + before + 1) / rate, 4),
                         "ms": round(1000.0 * run / rate, 2)})
    return gaps


def block_phases(samples, rate, hz):
    """(first sample, magnitude, phase) of each Hann-windowed block demodulated at HZ; the
    phase is taken against the block's absolute position, so a steady tone keeps it."""
    size = max(int(round(PHASE_BLOCK_S * rate)), int(math.ceil(PHASE_BLOCK_PERIODS * rate / hz)))
    window = hann(size)
    omega = 2 * math.pi * hz / rate
    blocks = []
    for start in range(0, len(samples) - size + 1, size):
        turn = cmath.exp(-1j * omega)
        phase = cmath.exp(-1j * omega * start)
        acc = 0j
        for s, w in zip(samples[start:start + size], window):
            acc += s * w * phase
            phase *= turn
        blocks.append((start, abs(acc), cmath.phase(acc)))
    return blocks


def wrapped(angle):
    return (angle + math.pi) % (2 * math.pi) - math.pi


def phase_jumps(samples, rate, hz, offset=0):
    """Steps of the tone's phase of more than PHASE_JUMP_SAMPLES samples' worth, as gaps with
    their size in samples (modulo the tone's period)."""
    blocks = block_phases(samples, rate, hz)
    if len(blocks) < 3:
        return []
    magnitudes = sorted(b[1] for b in blocks)
    floor = magnitudes[len(magnitudes) // 2] * PHASE_VALID_SHARE
    valid = [b for b in blocks if b[1] >= floor]
    # The first and the last block that carry the tone may hold only part of it, where it starts
    # or ends inside the block; the phase of such a block leans by a few samples, so neither is
    # tracked.
    valid = valid[1:-1]
    if len(valid) < 2:
        return []
    # The steady turn per block that a small error in the frequency leaves.
    size = blocks[1][0] - blocks[0][0]
    steps = []
    for (s0, _, p0), (s1, _, p1) in zip(valid, valid[1:]):
        steps.append((s0, s1, wrapped(p1 - p0) / ((s1 - s0) // size)))
    turn = sorted(st[2] for st in steps)[len(steps) // 2]
    limit = 2 * math.pi * hz / rate * PHASE_JUMP_SAMPLES
    residual = [(s0, s1, wrapped(p1 - p0 - turn * ((s1 - s0) // size)))
                for (s0, _, p0), (s1, _, p1) in zip(valid, valid[1:])]
    gaps = []
    i = 0
    while i < len(residual):
        # A step inside a block shows half in the step before the block and half after it.
        s0, s1, step = residual[i]
        pair = wrapped(step + residual[i + 1][2]) if i + 1 < len(residual) else step
        jump = step if abs(step) >= abs(pair) else pair
        if abs(jump) > limit:
            gaps.append({"kind": "phase", "at": round((offset + s1) / rate, 4),
                         "samples": round(jump / (2 * math.pi * hz) * rate, 1)})
            i += 2
            continue
        i += 1
    return gaps


def analyse(path, skip=DEFAULT_SKIP_S):
    samples, rate = read_wav(path)
    total = len(samples) / rate if rate else 0.0
    first = int(skip * rate)
    start, end = sound_bounds(samples[first:], rate)
    active = samples[first + start:first + end]
    result = {"file": path, "rate": rate, "seconds": round(total, 3),
              "analysed_seconds": round(len(active) / rate, 3) if rate else 0.0}
    if len(active) < MIN_FFT_SIZE:
        result["silent"] = True
        return result
    hz = dominant_frequency(active, rate)
    amplitudes = tone_amplitudes(active, rate, hz) or [0.0]
    tone = math.sqrt(sum(a * a for a in amplitudes) / len(amplitudes))
    signal_rms = rms(active)
    result.update({
        "frequency": round(hz, 2),
        "tone_dbfs": round(db(tone), 2),
        "rms_dbfs": round(db(signal_rms) + SINE_RMS_TO_PEAK_DB, 2),
        # How much of the power is the tone (0 dB: nothing else), and how steady it is.
        "purity_db": round(db(tone / math.sqrt(2)) - db(signal_rms), 2),
        "level_spread_db": round(db(max(amplitudes)) - db(min(amplitudes)), 2),
        "gaps": silent_runs(active, rate, tone, first + start)
                + phase_jumps(active, rate, hz, first + start),
    })
    return result


def check(result, expect_freq=None, freq_tol=DEFAULT_FREQ_TOL_HZ, expect_dbfs=None,
          dbfs_tol=DEFAULT_DBFS_TOL, min_seconds=None, min_purity=None, allow_gaps=False):
    """The expectations that do not hold, as texts."""
    failures = []
    if min_seconds is not None and result["analysed_seconds"] < min_seconds:
        failures.append("%.2f s of sound, expected at least %.2f s"
                        % (result["analysed_seconds"], min_seconds))
    if result.get("silent"):
        if expect_freq is not None or expect_dbfs is not None or min_purity is not None:
            failures.append("no sound")
        return failures
    if expect_freq is not None and abs(result["frequency"] - expect_freq) > freq_tol:
        failures.append("frequency %.2f Hz, expected %.2f +- %.2f"
                        % (result["frequency"], expect_freq, freq_tol))
    if expect_dbfs is not None and abs(result["tone_dbfs"] - expect_dbfs) > dbfs_tol:
        failures.append("level %.2f dBFS, expected %.2f +- %.2f"
                        % (result["tone_dbfs"], expect_dbfs, dbfs_tol))
    if min_purity is not None and result["purity_db"] < min_purity:
        failures.append("tone is %.2f dB of the power, expected at least %.2f"
                        % (result["purity_db"], min_purity))
    expects_tone = expect_freq is not None or expect_dbfs is not None or min_purity is not None
    if expects_tone and not allow_gaps:
        failures.extend(describe_gap(g) for g in result["gaps"])
    return failures


def describe_gap(gap):
    if gap["kind"] == "silence":
        return "%.2f ms of silence inside the tone at %.4f s" % (gap["ms"], gap["at"])
    return "the tone's phase jumps by %.1f samples at %.4f s" % (gap["samples"], gap["at"])


def describe(result):
    if result.get("silent"):
        return "%s: no sound (%.2f s)" % (result["file"], result["seconds"])
    return ("%s: %.2f Hz, tone %.2f dBFS (spread %.2f dB), rms %.2f dBFS, purity %.2f dB, "
            "%d gaps, %.2f s analysed of %.2f s" % (result["file"], result["frequency"],
                                                   result["tone_dbfs"], result["level_spread_db"],
                                                   result["rms_dbfs"], result["purity_db"],
                                                   len(result["gaps"]), result["analysed_seconds"],
                                                   result["seconds"]))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("wav")
    p.add_argument("--skip", type=float, default=DEFAULT_SKIP_S, metavar="S",
                   help="leave out the first S seconds (default %(default)s)")
    p.add_argument("--expect-freq", type=float, metavar="HZ")
    p.add_argument("--freq-tol", type=float, default=DEFAULT_FREQ_TOL_HZ, metavar="HZ")
    p.add_argument("--expect-dbfs", type=float, metavar="DB")
    p.add_argument("--dbfs-tol", type=float, default=DEFAULT_DBFS_TOL, metavar="DB")
    p.add_argument("--min-seconds", type=float, metavar="S", help="of sound after trimming")
    p.add_argument("--min-purity", type=float, metavar="DB",
                   help="the tone's share of the power, e.g. -1")
    p.add_argument("--allow-gaps", action="store_true",
                   help="report gaps without failing on them (a path known to drop audio)")
    p.add_argument("--json", action="store_true", help="print the result as JSON")
    args = p.parse_args(argv)
    try:
        result = analyse(args.wav, args.skip)
    except (OSError, EOFError, wave.Error) as err:
        print("%s: cannot read: %s" % (args.wav, err), file=sys.stderr)
        return EXIT_UNREADABLE
    failures = check(result, args.expect_freq, args.freq_tol, args.expect_dbfs, args.dbfs_tol,
                     args.min_seconds, args.min_purity, args.allow_gaps)
    result["failures"] = failures
    print(json.dumps(result) if args.json else describe(result))
    for failure in failures:
        print("FAIL: %s" % failure, file=sys.stderr)
    if args.allow_gaps:
        for gap in result.get("gaps", []):
            print("GAP (allowed): %s" % describe_gap(gap), file=sys.stderr)
    return EXIT_FAIL if failures else EXIT_PASS


if __name__ == "__main__":
    sys.exit(main())
