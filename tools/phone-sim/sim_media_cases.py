"""The phone simulator's media: the tone checker, and the speaker and microphone streams as
RTP and SRTP against ffmpeg on the PC's side."""

import base64
import math
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest
import wave

from phonesim import media
import tone_check
from sim_fixture import (HERE, START_TIMEOUT, Client, SimTestCase, request)


def write_tone(path, hz, dbfs, seconds, rate=16000, lead=0.0, noise_dbfs=None):
    """A 16-bit mono WAV: LEAD seconds of silence, then the tone (peak at DBFS), with an
    optional second, quieter tone at 3.3 kHz standing in for noise."""
    amplitude = 10 ** (dbfs / 20) * 32767
    other = 10 ** (noise_dbfs / 20) * 32767 if noise_dbfs is not None else 0.0
    frames = bytearray(int(lead * rate) * 2)
    for n in range(int(seconds * rate)):
        t = n / rate
        v = amplitude * math.sin(2 * math.pi * hz * t) + other * math.sin(2 * math.pi * 3300 * t)
        frames += int(round(v)).to_bytes(2, "little", signed=True)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))


class ToneCheckTest(SimTestCase):
    def test_frequency_and_level(self):
        # (hz, dbfs, seconds, leading silence, second tone) -> found within 0.5 Hz and 0.1 dB
        cases = [(1000, -12, 1.0, 0.0, None), (437.5, -3, 0.6, 0.3, None),
                 (3010, -30, 1.0, 0.0, None), (700, -10, 0.5, 0.0, -40), (250, 0, 0.05, 0, None)]
        for hz, dbfs, seconds, lead, noise in cases:
            with self.subTest(hz=hz, dbfs=dbfs):
                path = self.path("t.wav")
                write_tone(path, hz, dbfs, seconds, lead=lead, noise_dbfs=noise)
                got = tone_check.analyse(path, skip=0)
                self.assertAlmostEqual(got["frequency"], hz, delta=0.5)
                self.assertAlmostEqual(got["tone_dbfs"], dbfs, delta=0.1)
                self.assertAlmostEqual(got["analysed_seconds"], seconds, delta=0.011)
                self.assertGreater(got["purity_db"], -0.1)

    def test_exit_codes(self):
        tone = self.path("tone.wav")
        write_tone(tone, 1000, -12, 0.5)
        silent = self.path("silent.wav")
        write_tone(silent, 1000, -120, 0.5)
        two = self.path("two.wav")
        write_tone(two, 1000, -12, 0.5, noise_dbfs=-14)
        cases = [
            ([tone, "--expect-freq", "1003", "--expect-dbfs", "-11"], 0),
            ([tone, "--expect-freq", "1010"], 1),
            ([tone, "--expect-dbfs", "-6", "--dbfs-tol", "2"], 1),
            ([tone, "--min-seconds", "1"], 1),
            ([silent], 0),
            ([silent, "--expect-freq", "1000"], 1),
            ([two, "--expect-freq", "1000", "--min-purity", "-1"], 1),  # not a clean tone
            ([self.path("missing.wav")], 2),
        ]
        for argv, code in cases:
            with self.subTest(argv=argv[1:], file=os.path.basename(argv[0])):
                run = subprocess.run([sys.executable, os.path.join(HERE, "tone_check.py")] + argv,
                                     capture_output=True, text=True)
                self.assertEqual(run.returncode, code, run.stdout + run.stderr)


FFMPEG = shutil.which("ffmpeg")
PC_KEY = base64.b64encode(bytes(range(1, 31))).decode()
PHONE_KEY = base64.b64encode(bytes(range(101, 131))).decode()
WRONG_KEY = base64.b64encode(bytes(30)).decode()
PACKET_GAP = 0.01
PACKET_GAP_TOLERANCE = 0.003   # of the median spacing; a burst has it below 1 ms
RTP_PACKET = 12 + 80           # header and one 10 ms G.722 payload
SRTP_PACKET = RTP_PACKET + 10  # and the authentication tag


def free_port_pair(address="127.0.0.1"):
    """An even UDP port whose successor is free too (ffmpeg's receiver takes both)."""
    for _ in range(50):
        a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            a.bind((address, 0))
            port = a.getsockname()[1]
            if port % 2 == 0 and port < 65535:
                b.bind((address, port + 1))
                return port
        except OSError:
            pass
        finally:
            a.close()
            b.close()
    raise AssertionError("no free port pair")


def pc_sender(port, hz, dbfs, seconds, key=None):
    """The PC's side, played by ffmpeg on its own: a G.722 tone as RTP (SRTP with KEY)."""
    argv = [FFMPEG, "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi",
            "-i", "aevalsrc=exprs=%f*sin(2*PI*%g*t):s=16000:d=%g" % (10 ** (dbfs / 20), hz,
                                                                    seconds),
            "-c:a", "g722", "-frame_size", "160", "-f", "rtp", "-payload_type", "9",
            "-rtpflags", "skip_rtcp"]
    scheme = "rtp"
    if key:
        argv += ["-srtp_out_suite", "AES_CM_128_HMAC_SHA1_80", "-srtp_out_params", key]
        scheme = "srtp"
    argv.append("%s://127.0.0.1:%d?localaddr=127.0.0.1" % (scheme, port))
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, timeout=seconds + 10)


def median_spacing(packets):
    """The median time between datagrams the relay noted: a phone sends one every 10 ms, where
    a sender in bursts has most of them close together (the median stands up to a few late)."""
    times = sorted(t for t, _, _ in packets)
    gaps = sorted(b - a for a, b in zip(times, times[1:]))
    return gaps[len(gaps) // 2]


class Relay(threading.Thread):
    """The PC's media socket: notes every datagram (arrival, source, bytes) and passes it on
    to a listener."""

    def __init__(self, port, forward_port):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port))
        self.sock.settimeout(0.1)
        self.forward = ("127.0.0.1", forward_port)
        self.packets = []
        self.running = True

    def run(self):
        out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        while self.running:
            try:
                data, source = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            self.packets.append((time.monotonic(), source[0], data))
            if self.forward[1]:
                out.sendto(data, self.forward)
        out.close()
        self.sock.close()

    def stop(self):
        self.running = False
        self.join()


@unittest.skipUnless(FFMPEG, "ffmpeg is not installed")
class MediaTest(SimTestCase):
    def media_sim(self, port, *args, listen="127.0.0.1"):
        sim = self.start("--transport", "tcp", "--listen", listen, "--media-port", str(port),
                         "--keepalive-interval", "0", *args)
        client = Client(sim.port, host=listen)
        self.addCleanup(client.close)
        client.associate()
        return sim, client

    def test_speaker_stream_recorded(self):
        # (name, simulator options, [(sender key, seconds)], tone)
        cases = [
            ("SRTP with the PC's key; packets with another key are refused",
             ["--srtp-encryption", "TRUE"], [(WRONG_KEY, 0.2), (PC_KEY, 1.0)], 1000),
            ("plain RTP while the phone did not ask for encryption", [], [(None, 0.6)], 440),
        ]
        for name, args, bursts, hz in cases:
            with self.subTest(name):
                port = free_port_pair()
                wav = self.path("speaker.wav")
                sim, client = self.media_sim(port, "--media-record", wav, *args)
                if args:
                    client.read_until(b"</SRTPEncryption>")
                client.send(request("<PcAppSrtpKey>%s</PcAppSrtpKey>\n" % PC_KEY))
                client.send(request("<PBstart></PBstart>\n"))
                client.read_until(b"PBDone")
                started = sim.wait_event("media_rx_started")[0]
                self.assertEqual((started["srtp"], started["bound"], started["port"]),
                                 (bool(args), True, port))
                answered = sim.wait_for("sent", what="auto-PBstart")
                self.assertLessEqual(started["elapsed"], answered["elapsed"])
                for key, seconds in bursts:
                    pc_sender(port, hz, -12, seconds, key)
                client.send(request("<PBstop></PBstop>\n"))
                stopped = sim.wait_event("media_rx_stopped", timeout=START_TIMEOUT)[0]
                self.assertEqual((stopped["reason"], stopped["clean"]), ("PBstop", True))
                good = int(bursts[-1][1] / PACKET_GAP)
                self.assertEqual(stopped["packets"], good)
                self.assertEqual(stopped["wav_samples"], good * 160)
                if len(bursts) > 1:
                    self.assertGreater(stopped.get("auth_failures", 0), 0)
                got = tone_check.analyse(wav)
                self.assertEqual(tone_check.check(got, expect_freq=hz, freq_tol=2,
                                                  expect_dbfs=-12, dbfs_tol=1,
                                                  min_purity=-0.5), [], got)
                client.close()
                self.sims.pop().stop()

    def test_microphone_stream_sent_with_phone_key(self):
        port, listen_port = free_port_pair(), free_port_pair()
        sdp = self.write_file("mic.sdp", "\r\n".join([
            "v=0", "o=- 0 0 IN IP4 127.0.0.1", "s=pc", "c=IN IP4 127.0.0.1", "t=0 0",
            "m=audio %d RTP/SAVP 9" % listen_port, "a=rtpmap:9 G722/8000",
            "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:%s" % PHONE_KEY]) + "\r\n")
        wav = self.path("mic.wav")
        frames = 60
        log = self.path("listener.log")
        with open(log, "w") as err:
            listener = subprocess.Popen(
                [FFMPEG, "-hide_banner", "-nostdin", "-loglevel", "error", "-protocol_whitelist",
                 "file,udp,rtp,srtp", "-i", sdp, "-frames:a", str(frames), "-y", wav],
                stdout=subprocess.DEVNULL, stderr=err)
        self.addCleanup(lambda: listener.poll() is None and listener.kill())
        relay = Relay(port, listen_port)
        relay.start()
        self.addCleanup(relay.stop)
        steps = self.write_file("mic.txt", "expect MICstart 5\nsleep 0.3\nsrtp_key %s\n"
                                % PHONE_KEY)
        # The phone on 127.0.0.2: the PC takes media only from the phone's address.
        sim, client = self.media_sim(port, "--media-send", "tone:700:-10", "--srtp-encryption",
                                     "TRUE", "--script", steps, listen="127.0.0.2")
        client.send(request("<MICstart></MICstart>\n"))
        client.read_until(b"</IppSrtpKey>")
        with open(log) as err:
            self.assertEqual(listener.wait(START_TIMEOUT), 0, err.read())
        client.send(request("<MICstop></MICstop>\n"))
        stopped = sim.wait_event("media_tx_stopped")[0]
        sent_by_then = len(relay.packets)
        time.sleep(0.2)
        self.assertEqual(len(relay.packets), sent_by_then)  # MICstop ended the stream

        kinds = [e["event"] for e in sim.events() if e["event"].startswith("media_tx")]
        self.assertEqual(kinds, ["media_tx_waiting", "media_tx_started", "media_tx_stopped"])
        started = sim.events("media_tx_started")[0]
        self.assertEqual((started["to"], started["source_address"], started["srtp"]),
                         ("127.0.0.1:%d" % port, "127.0.0.2", True))
        self.assertEqual((stopped["reason"], stopped["clean"]), ("MICstop", True))
        self.assertEqual(stopped["packets"], sent_by_then)
        self.assertEqual({source for _, source, _ in relay.packets}, {"127.0.0.2"})
        self.assertEqual({len(data) for _, _, data in relay.packets}, {SRTP_PACKET})
        self.assertEqual({data[1] & 0x7F for _, _, data in relay.packets}, {9})
        # Real-time pace: ffmpeg may send the first few at once, then one every 10 ms.
        times = [t for t, _, _ in relay.packets][5:]
        pace = (times[-1] - times[0]) / (len(times) - 1)
        self.assertAlmostEqual(pace, PACKET_GAP, delta=0.002)
        self.assertAlmostEqual(median_spacing(relay.packets), PACKET_GAP, delta=PACKET_GAP_TOLERANCE)
        got = tone_check.analyse(wav)
        self.assertEqual(tone_check.check(got, expect_freq=700, freq_tol=2, expect_dbfs=-10,
                                          dbfs_tol=1, min_purity=-0.5), [], got)

    def test_microphone_file_as_plain_rtp(self):
        port = free_port_pair()
        clip, seconds = self.path("clip.wav"), 0.3
        write_tone(clip, 1000, -6, seconds, rate=8000)  # resampled to 16 kHz by the sender
        relay = Relay(port, None)
        relay.start()
        self.addCleanup(relay.stop)
        sim, client = self.media_sim(port, "--media-send", clip)
        client.send(request("<MICstart></MICstart>\n"))
        client.read_until(b"MICDone")
        stopped = sim.wait_event("media_tx_stopped", timeout=START_TIMEOUT)[0]
        self.assertEqual((stopped["reason"], stopped["exit_code"]), ("ended", 0))
        self.assertFalse(sim.events("media_tx_started")[0]["srtp"])
        time.sleep(0.1)
        packets = round(seconds / PACKET_GAP)
        self.assertEqual(stopped["packets"], packets)
        self.assertEqual(len(relay.packets), packets)
        self.assertEqual({len(data) for _, _, data in relay.packets}, {RTP_PACKET})
        # A file is sent at the same pace, one packet per 10 ms, not as it is read.
        self.assertAlmostEqual(median_spacing(relay.packets), PACKET_GAP, delta=PACKET_GAP_TOLERANCE)


class MediaOptionsTest(unittest.TestCase):
    def test_media_options(self):
        self.assertEqual(media.parse_send("tone:700:-10"), ("tone", 700.0, -10.0))
        self.assertEqual(media.parse_send("a.wav"), ("file", os.path.abspath("a.wav")))
        for bad in ("tone:700", "tone:9000:-3", "tone:700:3", "tone:x:-3"):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                media.parse_send(bad)
        self.assertEqual([media.port_number(t) for t in ("5004", "", "70000", "abc", "0")],
                         [5004, None, None, None, None])


