"""The phone's audio during one control connection, played by ffmpeg.

Speaker stream (PC to phone): when PBstart arrives an ffmpeg receives the PC's RTP on the
phone's address and media port, removes SRTP with the PC's key from PcAppSrtpKey when
encryption is on, decodes G.722 and writes a 16 kHz mono WAV; it stops at PBstop. The PBDone
answer goes out only once that receiver is bound, so the first packets are not lost.

Microphone stream (phone to PC): when MICstart arrives an ffmpeg sends a tone or a WAV file as
G.722 in RTP at real-time pace from the phone's address to the PC's address (the control
connection's peer) and the same media port; it stops at MICstop. With encryption on it uses the
phone's own key from its IppSrtpKey, and waits for that key when the phone has not sent it yet
(the PC only accepts the phone's audio after the key arrived while the microphone was active).

Encryption follows what the phone itself said in SRTPEncryption (TRUE/FALSE), unless forced."""

import base64
import binascii
import os
import re
import shutil
import tempfile
import time

from . import documents, ffmpeg

BIND_TIMEOUT = 2.0
BIND_POLL = 0.02
BIND_FALLBACK_WAIT = 0.3        # when the kernel's socket table cannot be read
KEY_TEXT_MAX = 40               # the PC reads at most this many key characters after 'inline:'
KEY_OCTETS = 30                 # 16-octet master key and 14-octet master salt
SRTP_MODES = ("auto", "on", "off")

_KEY_AFTER_INLINE = re.compile(r"inline:([^\s<|]*)")
_PC_KEY = re.compile(r"<PcAppSrtpKey>\s*(?:inline:)?([^<\s]*)")
_ENCRYPTION = re.compile(r"<SRTPEncryption>\s*([^<]*)")

_sessions = set()


def parse_send(text):
    """'tone:HZ:DBFS' or a WAV file name; raises ValueError."""
    if text.startswith("tone:"):
        parts = text.split(":")
        if len(parts) != 3:
            raise ValueError("tone:HZ:DBFS expected, got %r" % text)
        hz, dbfs = float(parts[1]), float(parts[2])
        if not 0 < hz < ffmpeg.SAMPLE_RATE / 2 or dbfs > 0:
            raise ValueError("tone frequency must be below 8000 Hz and the level at most 0 dBFS")
        return ("tone", hz, dbfs)
    return ("file", os.path.abspath(text))


def port_number(text):
    """The media port the phone announced, or None when that text is no usable port."""
    try:
        port = int(text)
    except (TypeError, ValueError):
        return None
    return port if 0 < port < 65536 else None


def key_valid(key):
    try:
        return len(base64.b64decode(key, validate=True)) == KEY_OCTETS
    except (binascii.Error, ValueError):
        return False


def numbered(path, n):
    """The first recording keeps PATH; later ones get -2, -3 ... before the extension."""
    if n == 1:
        return path
    stem, ext = os.path.splitext(path)
    return "%s-%d%s" % (stem, n, ext)


def stop_all():
    """Stops every ffmpeg still running (the simulator is ending), also one whose stop was
    cut short by the signal that ends the simulator."""
    for session in list(_sessions):
        session.close("end")
    ffmpeg.reap_all()


class Media:
    def __init__(self, cfg, recorder, conn, own_ip, peer_ip):
        self.cfg, self.rec, self.conn = cfg, recorder, conn
        self.own_ip, self.peer_ip = own_ip, peer_ip
        self.port = port_number(cfg.media_port)
        self.exe = ffmpeg.find(cfg.ffmpeg)
        self.send_spec = parse_send(cfg.media_send) if cfg.media_send else None
        self.workdir = tempfile.mkdtemp(prefix="phone-sim-media-")  # private: holds keys
        self.log_dir = cfg.media_log_dir or self.workdir
        self.out_splitter = documents.StreamSplitter()
        self.pc_key = None
        self.phone_key = None
        self.phone_encryption = False
        self.rx = None              # (Child, fields of its started event)
        self.tx = None
        self.rx_count = 0
        self.tx_count = 0
        self.tx_wanted = False
        self.tx_waiting_noted = False
        self.closed = False
        _sessions.add(self)

    # --- what passes on the control link -------------------------------------------------

    def on_received(self, element, text):
        """A document Norvex wrote; called before the phone answers it."""
        if element == "PcAppSrtpKey":
            m = _PC_KEY.search(text)
            self.pc_key = m.group(1) if m else ""
            self.rec.write("media_key", conn=self.conn, owner="pc", valid=key_valid(self.pc_key))
        elif element == "PBstart":
            self.start_rx()
        elif element == "PBstop":
            self.stop_rx("PBstop")
        elif element == "MICstart":
            self.tx_wanted = True
            self.tx_waiting_noted = False
            if self.tx is not None:
                self.stop_tx("MICstart")
            self.start_tx()
        elif element == "MICstop":
            self.tx_wanted = False
            self.stop_tx("MICstop")

    def on_sent(self, data):
        """Bytes the phone wrote: its own key and its encryption switch matter here."""
        for kind, item in self.out_splitter.feed(data):
            if kind != "document":
                continue
            text = item.decode("utf-8", "replace")
            if "<IppSrtpKey>" in text:
                m = _KEY_AFTER_INLINE.search(text)
                key = m.group(1)[:KEY_TEXT_MAX] if m else ""
                changed = key != self.phone_key
                self.phone_key = key
                self.rec.write("media_key", conn=self.conn, owner="phone", valid=key_valid(key),
                               changed=changed)
                if changed:
                    self.refresh_tx("key-change")
            m = _ENCRYPTION.search(text)
            if m and ("TRUE" in m.group(1) or "FALSE" in m.group(1)):
                on = "TRUE" in m.group(1)   # as the PC reads it: TRUE first, then FALSE
                if on != self.phone_encryption:
                    self.phone_encryption = on
                    self.rec.write("media_encryption", conn=self.conn, on=on)
                    self.refresh_tx("encryption-change")

    def srtp_on(self):
        mode = self.cfg.media_srtp
        return mode == "on" or (mode == "auto" and self.phone_encryption)

    # --- speaker stream: the receiver ----------------------------------------------------

    def start_rx(self):
        if not self.cfg.media_record or self.closed:
            return
        if self.rx is not None:
            self.stop_rx("PBstart")
        problem = self.unusable()
        if problem:
            self.rec.write("media_rx_failed", conn=self.conn, reason=problem)
            return
        srtp = self.srtp_on()
        key = self.pc_key if srtp else None
        self.rx_count += 1
        wav = numbered(os.path.abspath(self.cfg.media_record), self.rx_count)
        sdp = os.path.join(self.workdir, "rx-%d.sdp" % self.rx_count)
        fd = os.open(sdp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w", encoding="ascii") as f:
            f.write(ffmpeg.receive_sdp(self.own_ip, self.port, key))
        already_bound = ffmpeg.udp_bound(self.own_ip, self.port)
        log = os.path.join(self.log_dir, "rx-%d-%d.log" % (self.conn, self.rx_count))
        pcm = os.path.join(self.workdir, "rx-%d.pcm" % self.rx_count)
        child = ffmpeg.Child(ffmpeg.receive_argv(self.exe, sdp, self.own_ip, pcm), log)
        bound = None if already_bound else self.wait_bound(child)
        fields = {"file": wav, "address": self.own_ip, "port": self.port, "srtp": bool(key),
                  "pid": child.pid, "bound": bound}
        if self.cfg.media_log_dir:
            fields["log"] = log
        if srtp and not key:
            fields["missing_key"] = True   # no PcAppSrtpKey yet: plain RTP is all it can take
        if already_bound:
            fields["port_in_use"] = True
        self.rx = (child, dict(fields, pcm=pcm))
        self.rec.write("media_rx_started", conn=self.conn, **fields)

    def wait_bound(self, child):
        deadline = time.monotonic() + BIND_TIMEOUT
        while time.monotonic() < deadline and not child.exited():
            state = ffmpeg.udp_bound(self.own_ip, self.port)
            if state is None:
                time.sleep(BIND_FALLBACK_WAIT)
                return None
            if state:
                return True
            time.sleep(BIND_POLL)
        return False

    def stop_rx(self, reason):
        if self.rx is not None:
            child, fields = self.rx
            self.rx = None
            self.finish("media_rx_stopped", child, reason, file=fields["file"],
                        pcm=fields["pcm"])

    # --- microphone stream: the sender ---------------------------------------------------

    def start_tx(self):
        if not self.send_spec or not self.tx_wanted or self.tx is not None or self.closed:
            return
        problem = self.unusable()
        if problem:
            self.rec.write("media_tx_failed", conn=self.conn, reason=problem)
            self.tx_wanted = False
            return
        srtp = self.srtp_on()
        if srtp and not self.phone_key:
            if not self.tx_waiting_noted:
                self.tx_waiting_noted = True
                self.rec.write("media_tx_waiting", conn=self.conn, reason="no phone key")
            return
        if self.send_spec[0] == "tone":
            source = ffmpeg.tone_source(self.send_spec[1], self.send_spec[2])
            what = "tone %g Hz %g dBFS" % (self.send_spec[1], self.send_spec[2])
        else:
            source = ["-i", self.send_spec[1]]
            what = self.send_spec[1]
        self.tx_count += 1
        log = os.path.join(self.log_dir, "tx-%d-%d.log" % (self.conn, self.tx_count))
        key = self.phone_key if srtp else None
        child = ffmpeg.Child(ffmpeg.send_argv(self.exe, source, self.own_ip, self.peer_ip,
                                              self.port, key), log)
        fields = {"to": "%s:%d" % (self.peer_ip, self.port), "source_address": self.own_ip,
                  "source": what, "srtp": bool(key), "pid": child.pid}
        if self.cfg.media_log_dir:
            fields["log"] = log
        self.tx = (child, fields)
        self.rec.write("media_tx_started", conn=self.conn, **fields)

    def refresh_tx(self, reason):
        """A new phone key or encryption switch: a running sender starts over with it, and
        one that waited for the key starts now."""
        if self.tx is not None and (self.tx[1]["srtp"] or self.srtp_on()):
            self.stop_tx(reason)
        self.start_tx()

    def stop_tx(self, reason):
        if self.tx is not None:
            child, _ = self.tx
            self.tx = None
            self.finish("media_tx_stopped", child, reason)

    # --- both ------------------------------------------------------------------------------

    def unusable(self):
        if self.exe is None:
            return "ffmpeg not found"
        if self.port is None:
            return "media port %r is not a port number" % (self.cfg.media_port,)
        return None

    def poll(self):
        """Notes an ffmpeg that ended by itself (end of the file to send, or an error)."""
        if self.rx is not None and self.rx[0].exited():
            self.stop_rx("ended")
        if self.tx is not None and self.tx[0].exited():
            self.stop_tx("ended")
            self.tx_wanted = False

    def finish(self, event, child, reason, pcm=None, **extra):
        code = child.stop()
        text = child.log_text()
        if pcm:
            extra["wav_samples"] = ffmpeg.pcm_to_wav(pcm, extra["file"])
        clean = code == 0 or (child.stopped_by_us and code == ffmpeg.EXIT_AFTER_SIGNAL)
        fields = dict(extra, reason=reason, exit_code=code, clean=clean,
                      seconds=round(time.monotonic() - child.started, 3))
        fields.update(ffmpeg.read_stats(text, sent=event == "media_tx_stopped"))
        if not clean:
            fields["log_tail"] = ffmpeg.log_tail(text)
        self.rec.write(event, conn=self.conn, **fields)

    def close(self, reason="closed"):
        """May run twice (a stop signal during the first): stops what still runs."""
        self.closed = True
        self.tx_wanted = False
        try:
            self.stop_rx(reason)
            self.stop_tx(reason)
        finally:
            _sessions.discard(self)
            shutil.rmtree(self.workdir, ignore_errors=True)
