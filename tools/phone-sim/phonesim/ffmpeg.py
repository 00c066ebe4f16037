"""ffmpeg as the phone's media endpoint: the command lines, the session description that lets
it receive SRTP, the reading of its final statistics, and the start and orderly stop of the
child process. ffmpeg's own G.722 and SRTP are used, so the media path is checked against an
implementation that shares nothing with Norvex's."""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import time
import wave

SRTP_SUITE = "AES_CM_128_HMAC_SHA1_80"
G722_PAYLOAD_TYPE = 9
G722_RTP_CLOCK = 8000           # the RTP clock of G.722 is 8 kHz by long-standing convention
SAMPLE_RATE = 16000
SAMPLE_BYTES = 2
COPY_CHUNK = 1 << 16
FRAME_SAMPLES = 160             # 10 ms at 16 kHz: one 80-byte G.722 payload per packet
PROTOCOLS = "file,udp,rtp,srtp"
DEFAULT_PATH = "/usr/bin/ffmpeg"
# Runs a program that gets SIGKILL when the simulator's thread that started it ends, so that a
# simulator killed outright leaves no ffmpeg behind (ffmpeg runs in a session of its own, out of
# reach of a kill of the simulator's process group).
PDEATHSIG_WRAPPER = ["/usr/bin/setpriv", "--pdeathsig", "KILL", "--"]

# Stopping: ffmpeg finishes its output (the WAV header) on the first SIGINT when it is between
# packets; a receiver waiting for a datagram only notices the second one.
STOP_SIGNAL_GAP = 0.3
STOP_FINAL_WAIT = 2.0
KILL_WAIT = 2.0
# ffmpeg's exit code after it was stopped by a signal and still closed its output properly.
EXIT_AFTER_SIGNAL = 255

_INPUT_STATS = re.compile(r"Input stream #\d+:\d+ \(audio\): (\d+) packets read \((\d+) bytes\)")
_DECODED = re.compile(r"(\d+) frames decoded \((\d+) samples\)")
_OUTPUT_STATS = re.compile(r"Output stream #\d+:\d+ \(audio\): .*?(\d+) packets muxed \((\d+) bytes\)")
_REPEATED = re.compile(r"Last message repeated (\d+) times")
AUTH_FAILURE = "HMAC mismatch"


def find(explicit=None):
    """The ffmpeg executable by absolute path, or None when there is none."""
    if explicit:
        return os.path.abspath(explicit) if os.access(explicit, os.X_OK) else None
    found = shutil.which("ffmpeg")
    if found:
        return os.path.abspath(found)
    return DEFAULT_PATH if os.access(DEFAULT_PATH, os.X_OK) else None


def receive_sdp(own_ip, port, key=None):
    """A session description for one G.722 stream arriving at OWN_IP:PORT; with KEY (the
    sender's base64 key and salt) the stream is SRTP."""
    profile = "RTP/SAVP" if key else "RTP/AVP"
    lines = ["v=0", "o=- 0 0 IN IP4 %s" % own_ip, "s=phone-sim", "c=IN IP4 %s" % own_ip, "t=0 0",
             "m=audio %d %s %d" % (port, profile, G722_PAYLOAD_TYPE),
             "a=rtpmap:%d G722/%d" % (G722_PAYLOAD_TYPE, G722_RTP_CLOCK)]
    if key:
        lines.append("a=crypto:1 %s inline:%s" % (SRTP_SUITE, key))
    return "\r\n".join(lines) + "\r\n"


def receive_argv(exe, sdp_path, own_ip, pcm_path):
    """Raw 16-bit PCM, written out packet by packet: a receiver that waits for a datagram is
    stopped only by a second signal, and that one also cuts ffmpeg's own output short, so
    nothing may be left for the end (a WAV header is; the phone writes the WAV itself).
    No time-out while the sender pauses: the phone ends the recording."""
    return [exe, "-hide_banner", "-nostdin", "-nostats", "-loglevel", "verbose",
            "-protocol_whitelist", PROTOCOLS, "-listen_timeout", "-1", "-localaddr", own_ip,
            "-i", sdp_path, "-map", "0:a:0", "-ac", "1", "-ar", str(SAMPLE_RATE),
            "-c:a", "pcm_s16le", "-f", "s16le", "-flush_packets", "1", "-y", pcm_path]


def pcm_to_wav(pcm_path, wav_path):
    """Wraps the receiver's raw output in a WAV file; the number of samples."""
    samples = 0
    with wave.open(wav_path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(SAMPLE_BYTES)
        out.setframerate(SAMPLE_RATE)
        try:
            with open(pcm_path, "rb") as pcm:
                while True:
                    chunk = pcm.read(COPY_CHUNK)
                    chunk = chunk[:len(chunk) - len(chunk) % SAMPLE_BYTES]
                    if not chunk:
                        break
                    out.writeframes(chunk)
                    samples += len(chunk) // SAMPLE_BYTES
        except FileNotFoundError:
            pass  # ffmpeg never got as far as its output: an empty recording
    return samples


def tone_source(hz, dbfs):
    """lavfi input of an endless sine whose peak is DBFS relative to full scale."""
    amplitude = 10.0 ** (dbfs / 20.0)
    return ["-f", "lavfi", "-i", "aevalsrc=exprs=%.9f*sin(2*PI*%g*t):s=%d:n=%d"
            % (amplitude, hz, SAMPLE_RATE, FRAME_SAMPLES)]


def send_filter():
    """The sender's audio filter: 16 kHz, cut into one frame's worth of samples, and each
    frame let through when its time has come. A phone sends one packet per 10 ms; ffmpeg's
    -re only paces the input's packets (1024 samples of a generated tone, 4 KiB of a WAV
    file), whose frames would then leave in bursts of six or more."""
    return "aresample=%d,asetnsamples=n=%d:p=0,arealtime" % (SAMPLE_RATE, FRAME_SAMPLES)


def send_argv(exe, source, own_ip, peer_ip, port, key=None):
    """SOURCE: input options (tone_source, or ['-i', FILE]). Sent at real-time pace, one
    packet per frame, from OWN_IP (any port) to PEER_IP:PORT, SRTP with KEY when given."""
    argv = [exe, "-hide_banner", "-nostdin", "-nostats", "-loglevel", "verbose"]
    argv += source
    argv += ["-map", "0:a:0", "-af", send_filter(), "-ac", "1", "-ar", str(SAMPLE_RATE), "-c:a", "g722",
             "-frame_size", str(FRAME_SAMPLES), "-f", "rtp",
             "-payload_type", str(G722_PAYLOAD_TYPE), "-rtpflags", "skip_rtcp"]
    scheme = "rtp"
    if key:
        argv += ["-srtp_out_suite", SRTP_SUITE, "-srtp_out_params", key]
        scheme = "srtp"
    argv.append("%s://%s:%d?localaddr=%s" % (scheme, peer_ip, port, own_ip))
    return argv


def read_stats(log_text, sent=False):
    """What ffmpeg's closing report says: packets and bytes received (and samples decoded)
    or, for a sender (SENT), muxed into RTP; and the SRTP packets it refused for a wrong
    authentication tag."""
    stats = {}
    if sent:
        m = _OUTPUT_STATS.search(log_text)
        if m:
            stats["packets"], stats["bytes"] = int(m.group(1)), int(m.group(2))
    else:
        m = _INPUT_STATS.search(log_text)
        if m:
            stats["packets"], stats["bytes"] = int(m.group(1)), int(m.group(2))
            d = _DECODED.search(log_text, m.end())
            if d:
                stats["samples"] = int(d.group(2))
    failures = 0
    last_was_failure = False
    for line in log_text.splitlines():
        if AUTH_FAILURE in line:
            failures += 1
            last_was_failure = True
            continue
        repeated = _REPEATED.search(line)
        if repeated and last_was_failure:
            failures += int(repeated.group(1))
        else:
            last_was_failure = False
    if failures:
        stats["auth_failures"] = failures
    return stats


def log_tail(log_text, lines=4):
    return [line for line in log_text.splitlines() if line.strip()][-lines:]


_live = set()


def reap_all():
    """Stops and reaps every child not reaped yet."""
    for child in list(_live):
        child.stop()


class Child:
    """One ffmpeg run: its own session (a terminal's Ctrl-C reaches only the simulator, which
    then stops ffmpeg in order), killed when the simulator dies, stdout discarded, stderr into
    LOG_PATH. Start it from the simulator's main thread."""

    def __init__(self, argv, log_path):
        self.log_path = log_path
        self.started = time.monotonic()
        if os.path.exists(PDEATHSIG_WRAPPER[0]):
            argv = PDEATHSIG_WRAPPER + list(argv)
        with open(log_path, "wb") as log:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=log,
                                         start_new_session=True, close_fds=True)
        self.pid = self.proc.pid
        self.stopped_by_us = False
        _live.add(self)

    def exited(self):
        return self.proc.poll() is not None

    def stop(self):
        """Orderly stop; the exit code. Always reaps the process."""
        try:
            return self._stop()
        finally:
            if self.proc.returncode is not None:
                _live.discard(self)

    def _stop(self):
        if self.proc.poll() is None:
            self.stopped_by_us = True
            for wait in (STOP_SIGNAL_GAP, STOP_FINAL_WAIT):
                try:
                    self.proc.send_signal(signal.SIGINT)
                    return self.proc.wait(wait)
                except subprocess.TimeoutExpired:
                    continue
                except ProcessLookupError:
                    break
            self.proc.kill()
            try:
                return self.proc.wait(KILL_WAIT)
            except subprocess.TimeoutExpired:
                pass
        return self.proc.wait()

    def log_text(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""


def udp_bound(address, port):
    """Whether some socket on this machine is bound to ADDRESS:PORT (IPv4), from the kernel's
    table; None when the table cannot be read."""
    try:
        with open("/proc/net/udp", encoding="ascii") as f:
            rows = f.read().splitlines()[1:]
    except OSError:
        return None
    want = "%08X:%04X" % (struct.unpack("=I", socket.inet_aton(address))[0], port)
    wildcard = "00000000:%04X" % port
    for row in rows:
        fields = row.split()
        if len(fields) > 1 and fields[1] in (want, wildcard):
            return True
    return False
