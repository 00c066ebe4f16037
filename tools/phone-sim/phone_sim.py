#!/usr/bin/env python3
"""Plays the Tavix desk phone for Norvex's tests and demo: UDP announcements, the TLS or TCP
control service with its lock-step association answers, keep-alive bytes and scripted phone
documents, and a JSON-lines record of everything Norvex wrote. See README.md."""

import argparse
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from phonesim import announce, documents, media, passcode, script  # noqa: E402
from phonesim.record import Recorder  # noqa: E402
from phonesim.server import ControlServer  # noqa: E402

DISCOVERY_PORT = 2081
CONTROL_PORT = 24804
DEFAULT_MEDIA_PORT = "5004"
DEFAULT_GRUU = "sip:tavix.sim@example.invalid;gr=urn:uuid:5e1f0000-0000-4000-8000-000000000001"
DEFAULT_FIRMWARE = "5.5.0"
DEFAULT_KEEPALIVE_INTERVAL = 10.0
EXIT_EXPECT_FAILED = 3
VERDICT_ACCEPT = "Success"
VERDICT_REFUSE = "Failed"


class Stop(BaseException):
    """Raised in the main thread by SIGTERM or the end of --lifetime."""


def host_port(text):
    host, _, port = text.rpartition(":")
    if not host:
        raise argparse.ArgumentTypeError("HOST:PORT expected")
    return host, int(port)


def reply_rule(text):
    name, sep, body = text.partition("=")
    if not sep or not name:
        raise argparse.ArgumentTypeError("ELEMENT=BODY expected")
    return name, body


def parser():
    p = argparse.ArgumentParser(description=__doc__)
    g = p.add_argument_group("control service")
    g.add_argument("--transport", choices=("tls", "tcp"), default="tls")
    g.add_argument("--listen", default="127.0.0.1", metavar="ADDR")
    g.add_argument("--port", type=int, default=CONTROL_PORT, help="0: any free port")
    g.add_argument("--cert", help="server certificate (PEM), needed for TLS")
    g.add_argument("--key", help="its private key (PEM)")
    g.add_argument("--no-server", action="store_true", help="announce only")
    g.add_argument("--connections", type=int, default=0,
                   help="end after serving this many connections (0: no limit)")
    g.add_argument("--handshake-delay", type=float, default=0.0, metavar="S",
                   help="wait this long after accepting before the TLS handshake")
    g.add_argument("--fail-at", choices=("accept", "handshake", "passcode", "gruu", "mediaport"),
                   help="misbehave at this point instead of going on")
    g.add_argument("--fail-how", choices=("close", "reset", "silence"), default="close")

    g = p.add_argument_group("association")
    g.add_argument("--passcode", choices=("accept", "refuse", "missing", "unterminated"),
                   default="accept", help="form of the answer to the Passcode request")
    g.add_argument("--passcode-verdict", metavar="TEXT",
                   help="the verdict text (default Success, or Failed with --passcode refuse)")
    g.add_argument("--passcode-check", choices=("none", "form", "proof"), default="form",
                   help="refuse a Passcode request that fails this check")
    g.add_argument("--alphabets", metavar="FILE",
                   help="the two pairing-code alphabets, one line each (for proof, --show-code)")
    g.add_argument("--phone-ip", metavar="ADDR",
                   help="address the proof must carry (default: the connection's local address)")
    g.add_argument("--gruu", default=DEFAULT_GRUU, help="'' for the empty GRUU element")
    g.add_argument("--media-port", default=DEFAULT_MEDIA_PORT, metavar="TEXT",
                   help="any text: '' for the empty element, 70000 for one out of range")
    g.add_argument("--assoc-order", choices=("gruu-first", "mediaport-first", "one-write"),
                   default="gruu-first")
    g.add_argument("--assoc-keepalive", action="store_true",
                   help="a keep-alive byte before each GRUU / media-port answer")
    g.add_argument("--split-answers", action="store_true",
                   help="write each association answer in two halves")
    g.add_argument("--answer-delay", type=float, default=0.0, metavar="S")

    g = p.add_argument_group("after association")
    g.add_argument("--keepalive-interval", type=float, default=DEFAULT_KEEPALIVE_INTERVAL,
                   metavar="S", help="0: never send keep-alive bytes")
    g.add_argument("--keepalive-byte", type=int, default=0)
    g.add_argument("--reply", type=reply_rule, action="append", default=[],
                   metavar="ELEMENT=BODY", help="answer a request by its element; empty BODY: none")
    g.add_argument("--no-auto-reply", action="store_true",
                   help="do not answer PBstart / MICstart by default")
    g.add_argument("--script", metavar="FILE")
    g.add_argument("--script-start", choices=("assoc", "connect"), default="assoc")
    g.add_argument("--status", metavar="VALUE", help="send <Status>VALUE</Status> first")
    g.add_argument("--web-config", metavar="A,B,C", help="send WebServerConfig with these digits")
    g.add_argument("--srtp-encryption", metavar="TRUE|FALSE",
                   help="send SRTPEncryption with this value (TRUE turns SRTP on)")
    g.add_argument("--srtp-key", metavar="TEXT", help="send IppSrtpKey with inline:TEXT")
    g.add_argument("--send", action="append", default=[], metavar="BODY",
                   help="send this body (or whole document); repeatable")

    g = p.add_argument_group("media (ffmpeg)")
    g.add_argument("--media-record", metavar="FILE.wav",
                   help="record the PC's speaker stream from PBstart to PBstop (16 kHz mono)")
    g.add_argument("--media-send", metavar="tone:HZ:DBFS|FILE.wav",
                   help="send this as the microphone stream from MICstart to MICstop")
    g.add_argument("--media-srtp", choices=media.SRTP_MODES, default="auto",
                   help="auto: SRTP when the phone sent SRTPEncryption TRUE")
    g.add_argument("--media-log-dir", metavar="DIR", help="keep ffmpeg's logs here")
    g.add_argument("--ffmpeg", metavar="PATH", help="the ffmpeg to run (default: from PATH)")

    g = p.add_argument_group("announcements")
    g.add_argument("--announce", action="store_true")
    g.add_argument("--announce-to", type=host_port, default=("127.0.0.1", DISCOVERY_PORT),
                   metavar="HOST:PORT")
    g.add_argument("--announce-from", metavar="ADDR", help="source address to bind")
    g.add_argument("--announce-ip", metavar="ADDR",
                   help="address field (default: --announce-from, else 127.0.0.1)")
    g.add_argument("--announce-port", type=int, metavar="N",
                   help="control port field (default: the port listened on)")
    g.add_argument("--firmware", default=DEFAULT_FIRMWARE, metavar="X.Y.Z")
    g.add_argument("--firmware-hex", metavar="HEX",
                   help="bytes 6-11 as hex (old firmware: the MAC address)")
    g.add_argument("--protocol", type=int, metavar="N",
                   help="byte 15 (default 2 with TLS, 0 with TCP)")
    g.add_argument("--announce-raw", metavar="HEX", help="send exactly these bytes")
    g.add_argument("--announce-interval", type=float, default=1.0, metavar="S")
    g.add_argument("--announce-count", type=int, default=0,
                   help="0: until the first control connection (or the end)")

    g = p.add_argument_group("run")
    g.add_argument("--record", metavar="FILE", help="JSON lines of everything seen")
    g.add_argument("--lifetime", type=float, default=0.0, metavar="S", help="0: no limit")
    g.add_argument("--show-code", metavar="ADDR",
                   help="print the pairing code of ADDR (needs --alphabets) and exit")
    return p


def build_steps(args):
    steps = []
    if args.status is not None:
        steps.append({"status": args.status})
    if args.web_config is not None:
        steps.append({"web_config": args.web_config.split(",")})
    if args.srtp_encryption is not None:
        steps.append({"srtp_encryption": args.srtp_encryption})
    if args.srtp_key is not None:
        steps.append({"srtp_key": args.srtp_key})
    steps.extend({"send": body} for body in args.send)
    steps = [script.normalise(s) for s in steps]
    if args.script:
        steps.extend(script.load(args.script))
    return steps


def build_config(args, p):
    cfg = argparse.Namespace(**vars(args))
    if args.transport == "tls" and not args.no_server and not (args.cert and args.key):
        p.error("TLS needs --cert and --key")
    cfg.alphabets = passcode.Alphabets.load(args.alphabets) if args.alphabets else None
    if args.passcode_check == "proof" and cfg.alphabets is None:
        p.error("--passcode-check proof needs --alphabets")
    default_verdict = VERDICT_REFUSE if args.passcode == "refuse" else VERDICT_ACCEPT
    cfg.passcode_verdict = args.passcode_verdict if args.passcode_verdict is not None \
        else default_verdict
    cfg.refuse_verdict = VERDICT_REFUSE
    cfg.auto_replies = {} if args.no_auto_reply else dict(documents.DEFAULT_AUTO_REPLIES)
    cfg.auto_replies.update(dict(args.reply))
    if args.media_send:
        try:
            media.parse_send(args.media_send)
        except ValueError as err:
            p.error("--media-send: %s" % err)
    if args.media_log_dir:
        os.makedirs(args.media_log_dir, exist_ok=True)
    try:
        cfg.steps = build_steps(args)
    except (OSError, ValueError) as err:
        p.error(str(err))
    return cfg


def announcement(args, control_port):
    if args.announce_raw is not None:
        return bytes.fromhex(args.announce_raw)
    address = args.announce_ip or args.announce_from or "127.0.0.1"
    firmware = bytes.fromhex(args.firmware_hex) if args.firmware_hex \
        else announce.parse_version(args.firmware)
    protocol = args.protocol if args.protocol is not None else \
        (announce.PROTOCOL_TLS if args.transport == "tls" else 0)
    port = args.announce_port if args.announce_port is not None else control_port
    return announce.build(address, port, firmware, protocol)


def main(argv=None):
    p = parser()
    args = p.parse_args(argv)
    if args.show_code:
        if not args.alphabets:
            p.error("--show-code needs --alphabets")
        alph = passcode.Alphabets.load(args.alphabets)
        print(passcode.encode(alph, args.show_code, os.getpid() & 0x3F,
                              int.from_bytes(os.urandom(2), "big") & 0x3FF))
        return 0
    cfg = build_config(args, p)

    def stop_handler(signum, frame):
        raise Stop()

    signal.signal(signal.SIGTERM, stop_handler)
    signal.signal(signal.SIGALRM, stop_handler)
    if args.lifetime > 0:
        signal.setitimer(signal.ITIMER_REAL, args.lifetime)

    rec = Recorder(args.record)
    stop_announcing = threading.Event()
    server = None
    announcer = None
    try:
        control_port = CONTROL_PORT
        if not args.no_server:
            until_connected = stop_announcing.set if args.announce_count == 0 else None
            server = ControlServer(cfg, rec, on_first_connection=until_connected)
            control_port = server.port
        if args.announce:
            announcer = announce.Announcer(announcement(args, control_port), args.announce_to,
                                           args.announce_from, args.announce_interval,
                                           args.announce_count, stop_announcing, rec)
            announcer.start()
        rec.write("ready", port=server.port if server else 0)
        print("READY %d" % (server.port if server else 0), flush=True)
        if server:
            server.serve()
        elif announcer:
            announcer.join()
    except Stop:
        rec.write("stopped")
    except KeyboardInterrupt:
        rec.write("stopped")
    finally:
        stop_announcing.set()
        media.stop_all()
        if server:
            server.close()
        rec.close()
    if server and server.expect_failed:
        return EXIT_EXPECT_FAILED
    return 0


if __name__ == "__main__":
    sys.exit(main())
