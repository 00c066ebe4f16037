"""The tone check against synthetic recordings with known faults: a clean tone passes, a silent
run of 5 ms inside it fails while one of 4 ms passes, audio lost or inserted fails by the jump
of the tone's phase, and a slip of a single sample passes. The signals are made here from a
phase accumulator, independently of the check's own code."""

import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import wave

import tone_check

HERE = os.path.dirname(os.path.abspath(__file__))
PEAK_DBFS = -12.0
SECONDS = 1.0
FAULT_AT_S = 0.5     # where each fault is put, well inside the tone
FULL_SCALE = 32767


def tone(hz, rate, seconds, start_sample=0):
    amplitude = 10 ** (PEAK_DBFS / 20)
    return [amplitude * math.sin(2 * math.pi * hz * (start_sample + n) / rate)
            for n in range(int(seconds * rate))]


def zeroed(samples, rate, ms):
    """The samples with MS milliseconds at FAULT_AT_S replaced by zeros."""
    at = int(FAULT_AT_S * rate)
    count = int(round(ms * rate / 1000))
    return samples[:at] + [0.0] * count + samples[at + count:]


def cut(samples, rate, count):
    """COUNT samples at FAULT_AT_S removed (negative: -COUNT samples repeated)."""
    at = int(FAULT_AT_S * rate)
    if count >= 0:
        return samples[:at] + samples[at + count:]
    return samples[:at] + samples[at + count:at] + samples[at:]


def shifted(hz, rate, ms):
    """A tone that goes on MS milliseconds further along at FAULT_AT_S (audio lost)."""
    at = int(FAULT_AT_S * rate)
    skip = int(round(ms * rate / 1000))
    head = tone(hz, rate, FAULT_AT_S)[:at]
    return head + tone(hz, rate, SECONDS - FAULT_AT_S, start_sample=at + skip)


def write_wav(path, samples, rate):
    data = bytearray()
    for s in samples:
        data += int(round(s * FULL_SCALE)).to_bytes(2, "little", signed=True)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(data))


def cases():
    """(name, hz, rate, samples, passes, kinds of the gaps found)"""
    out = []
    for hz, rate in ((440, 48000), (1000, 16000), (1050, 48000)):
        clean = tone(hz, rate, SECONDS)
        out += [
            ("clean", hz, rate, clean, True, []),
            ("silent 5 ms", hz, rate, zeroed(clean, rate, 5), False, ["silence"]),
            ("silent 4 ms", hz, rate, zeroed(clean, rate, 4), True, []),
            # Silence before and after the tone, off the 10 ms grid of the trimming.
            ("silence around", hz, rate, [0.0] * (rate * 17 // 1000) + clean + [0.0] * (rate * 13 // 1000),
             True, []),
            ("silent 10 ms", hz, rate, zeroed(clean, rate, 10), False, ["silence"]),
            ("one sample lost", hz, rate, cut(clean, rate, 1), True, []),
            ("one sample repeated", hz, rate, cut(clean, rate, -1), True, []),
            ("a third of a period lost", hz, rate, cut(clean, rate, rate // hz // 3), False,
             ["phase"]),
        ]
    # A tone that starts and ends inside the blocks of the phase tracking, at every quarter of a
    # block: no gap.
    for lead_us, tail_us in ((2500, 2500), (7500, 0), (1250, 3750), (0, 7500)):
        out.append(("starts %d us, ends %d us into a block" % (lead_us, tail_us), 440, 48000,
                    [0.0] * (48 * lead_us // 1000) + tone(440, 48000, SECONDS) + [0.0] * (48 * tail_us // 1000),
                    True, []))
    # 10 ms blocks lost where 10 ms is not a whole number of the tone's periods.
    out += [
        ("10 ms lost", 440, 48000, shifted(440, 48000, 10), False, ["phase"]),
        ("10 ms lost", 1050, 48000, shifted(1050, 48000, 10), False, ["phase"]),
        ("10 ms lost", 440, 16000, shifted(440, 16000, 10), False, ["phase"]),
        ("20 ms repeated", 440, 48000, cut(tone(440, 48000, SECONDS), 48000, -960), False,
         ["phase"]),
        # Silence put in where no audio was lost: a silent run and a jump.
        ("10 ms of silence inserted", 440, 48000,
         tone(440, 48000, FAULT_AT_S) + [0.0] * 480 + tone(440, 48000, FAULT_AT_S, 24000), False,
         ["silence", "phase"]),
    ]
    return out


class ToneGapTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tone-check-test-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_gaps_table(self):
        for name, hz, rate, samples, passes, kinds in cases():
            with self.subTest(case=name, hz=hz, rate=rate):
                path = os.path.join(self.tmp, "t.wav")
                write_wav(path, samples, rate)
                got = tone_check.analyse(path, skip=0)
                failures = tone_check.check(got, expect_freq=hz, expect_dbfs=PEAK_DBFS)
                self.assertEqual(failures == [], passes, failures)
                self.assertEqual(sorted({g["kind"] for g in got["gaps"]}), sorted(kinds), got["gaps"])
                for gap in got["gaps"]:
                    # Found where it was put (within one block of the phase tracking).
                    self.assertAlmostEqual(gap["at"], FAULT_AT_S, delta=0.012)
                    if gap["kind"] == "silence":
                        self.assertGreaterEqual(gap["ms"], 5.0)

    def test_a_gap_fails_the_command(self):
        rate = 48000
        path = os.path.join(self.tmp, "gap.wav")
        write_wav(path, zeroed(tone(440, rate, SECONDS), rate, 6), rate)
        run = subprocess.run([sys.executable, os.path.join(HERE, "tone_check.py"), path,
                              "--expect-freq", "440"], capture_output=True, text=True)
        self.assertEqual(run.returncode, tone_check.EXIT_FAIL, run.stdout + run.stderr)
        self.assertIn("ms of silence inside the tone at 0.5", run.stderr)
        # Allowed, the gap is still reported.
        run = subprocess.run([sys.executable, os.path.join(HERE, "tone_check.py"), path,
                              "--expect-freq", "440", "--allow-gaps"], capture_output=True, text=True)
        self.assertEqual(run.returncode, tone_check.EXIT_PASS, run.stdout + run.stderr)
        self.assertIn("GAP (allowed): 6.00 ms of silence inside the tone at 0.5", run.stderr)


if __name__ == "__main__":
    unittest.main()
