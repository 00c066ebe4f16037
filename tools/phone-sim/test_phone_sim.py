"""Self-test of the phone simulator: the simulator as a process against small clients that
speak Norvex's side of the control link, over plain TCP and TLS (a throw-away CA made with
openssl). Only ephemeral ports on 127.0.0.0/8 are used."""

import base64
import json
import math
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.join(HERE, "phone_sim.py")
sys.path.insert(0, HERE)

from phonesim import announce, documents, media, passcode, script  # noqa: E402
import tone_check  # noqa: E402

DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
START_TIMEOUT = 10
READ_TIMEOUT = 3
QUIET = 0.5
PROOF = "A" * 128
TEST_ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_"


def request(body):
    return (DECL + '<request  protocolVersion="1" requestId="2">\n' + body + "</request>\n").encode()


def passcode_request(secret=PROOF, value="Ab3dEf7h", version="4.4.0.0"):
    attrs = ' version="%s" value="%s"' % (version, value)
    if secret is not None:
        attrs += ' secret="%s"' % secret
    return request("<Passcode%s>\n</Passcode>\n" % attrs)


def element_value(text, name):
    """Norvex's reading of an association answer: after the tag, past one line feed, up to
    the end tag; None when the tag or the end tag is missing."""
    start = text.find("<%s>" % name)
    if start < 0:
        return None
    start += len(name) + 2
    if text[start:start + 1] == "\n":
        start += 1
    if name == "Gruu" and not text.startswith("</Gruu>", start):
        end = text.find("\n", start)  # the GRUU is the rest of its line
    else:
        end = text.find("</%s>" % name, start)
    return None if end < 0 else text[start:end]


class Sim:
    """The simulator as a child process; READY gives its port."""

    def __init__(self, *args, record=None):
        self.record = record
        cmd = [sys.executable, SIM, "--port", "0", "--lifetime", "20"] + list(args)
        if record:
            cmd += ["--record", record]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("READY"):
            self.proc.kill()
            raise AssertionError("no READY line: %r %s" % (line, self.proc.stderr.read()))
        self.port = int(line.split()[1])

    def wait(self, timeout=START_TIMEOUT):
        return self.proc.wait(timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(START_TIMEOUT)
        finally:
            self.proc.stdout.close()
            self.proc.stderr.close()

    def wait_event(self, kind, count=1, timeout=READ_TIMEOUT):
        """The record is written after the socket work: poll until COUNT such events."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.events(kind)
            if len(found) >= count or time.monotonic() > deadline:
                return found
            time.sleep(0.05)

    def wait_for(self, kind, timeout=READ_TIMEOUT, **fields):
        """The first event of KIND with these FIELDS, polling the record until it is there."""
        deadline = time.monotonic() + timeout
        while True:
            for e in self.events(kind):
                if all(e.get(k) == v for k, v in fields.items()):
                    return e
            if time.monotonic() > deadline:
                raise AssertionError("no %s event with %r" % (kind, fields))
            time.sleep(0.05)

    def events(self, kind=None):
        with open(self.record, encoding="utf-8") as f:
            entries = [json.loads(line) for line in f]
        return [e for e in entries if kind is None or e["event"] == kind]


class Client:
    """Norvex's end: writes documents, reads whatever arrives, one read at a time."""

    def __init__(self, port, tls_ctx=None, host="127.0.0.1"):
        # A blocking connect: a reset right after the accept then shows up on the first read.
        raw = socket.create_connection((host, port), source_address=("127.0.0.1", 0))
        self.sock = tls_ctx.wrap_socket(raw, server_hostname="127.0.0.1") if tls_ctx else raw
        self.sock.settimeout(READ_TIMEOUT)

    def send(self, data):
        self.sock.sendall(data)

    def read(self, timeout=READ_TIMEOUT):
        self.sock.settimeout(timeout)
        return self.sock.recv(4096)

    def long_reply(self):
        """As the association reads: replies of ten bytes or fewer are skipped."""
        skipped = []
        while True:
            data = self.read()
            if len(data) > 10:
                return data.decode(), skipped
            if not data:
                raise AssertionError("closed while a reply was awaited")
            skipped.append(data)

    def associate(self):
        """The lock-step exchange; returns the texts of the three answers and skipped reads."""
        self.send(passcode_request())
        verdict = self.read().decode()
        self.send(request("<PasscodeAck></PasscodeAck>\n"))
        self.send(request("<GruuRequest></GruuRequest>\n"))
        first, skipped1 = self.long_reply()
        self.send(request("<MediaPort></MediaPort>\n"))
        second, skipped2 = self.long_reply()
        for body in ("<NorvexVersion>4.4.0.0</NorvexVersion>\n",
                     "<ClientIPAddress>127.0.0.1</ClientIPAddress>\n",
                     "<PCLockStatus>false</PCLockStatus>\n"):
            self.send(request(body))
        return verdict, first, second, skipped1 + skipped2

    def quiet_for(self, seconds):
        """Whatever arrives within SECONDS (b'' at end of stream)."""
        got = b""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return got
            try:
                data = self.read(left)
            except socket.timeout:
                return got
            if not data:
                return got
            got += data

    def read_until(self, marker, timeout=START_TIMEOUT):
        """Everything up to and including the read that brings MARKER."""
        got = b""
        deadline = time.monotonic() + timeout
        while marker not in got:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("%r did not arrive; got %r" % (marker, got))
            data = self.read(left)
            if not data:
                raise AssertionError("closed before %r; got %r" % (marker, got))
            got += data
        return got

    def close(self):
        self.sock.close()


class SimTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="phone-sim-test-")
        self.sims = []

    def tearDown(self):
        for sim in self.sims:
            sim.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def start(self, *args, record=True):
        sim = Sim(*args, record=self.path("record.jsonl") if record else None)
        self.sims.append(sim)
        return sim

    def tcp(self, *args):
        sim = self.start("--transport", "tcp", *args)
        client = Client(sim.port)
        self.addCleanup(client.close)
        return sim, client

    def write_file(self, name, text):
        with open(self.path(name), "w", encoding="utf-8") as f:
            f.write(text)
        return self.path(name)


class AnnouncementTest(SimTestCase):
    def receive(self, args, count, bind="127.0.0.1"):
        rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(rx.close)
        rx.bind((bind, 0))
        rx.settimeout(READ_TIMEOUT)
        self.start("--announce", "--announce-to", "%s:%d" % rx.getsockname(),
                   "--announce-interval", "0.05", *args)
        got = [rx.recvfrom(2048) for _ in range(count)]
        return got, rx

    def test_datagram_bytes(self):
        cases = [
            ("version and TLS", ["--announce-ip", "192.0.2.7", "--announce-port", "24804",
                                 "--firmware", "5.4.1", "--protocol", "2"],
             "c0000207" "60e4" "050401" "000000" "000000" "02"),
            ("old firmware MAC, TCP", ["--announce-ip", "10.1.2.3", "--announce-port", "2",
                                       "--firmware-hex", "0004f2aabbcc", "--protocol", "0"],
             "0a010203" "0002" "0004f2" "aabbcc" "000000" "00"),
            ("any protocol byte", ["--announce-ip", "0.0.0.0", "--announce-port", "65535",
                                   "--firmware", "255.0.9", "--protocol", "255"],
             "00000000" "ffff" "ff0009" "000000" "000000" "ff"),
            ("raw short payload", ["--announce-raw", "7f0000016100"], "7f0000016100"),
        ]
        for name, args, expected in cases:
            with self.subTest(name):
                got, _ = self.receive(["--no-server", "--announce-count", "1"] + args, 1)
                self.assertEqual(got[0][0].hex(), expected)
                self.sims.pop().stop()

    def test_count_source_and_defaults(self):
        got, rx = self.receive(["--no-server", "--announce-count", "3",
                                "--announce-from", "127.0.0.2"], 3)
        for data, source in got:
            self.assertEqual(source[0], "127.0.0.2")
            # The address field defaults to the source, the port to the control port,
            # the version to 5.5.0, the protocol to TLS.
            self.assertEqual(data, announce.build("127.0.0.2", 24804, b"\x05\x05\x00", 2))
        rx.settimeout(QUIET)
        with self.assertRaises(socket.timeout):
            rx.recvfrom(2048)

    def test_announces_listening_port_until_connected(self):
        rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(rx.close)
        rx.bind(("127.0.0.1", 0))
        sim = self.start("--transport", "tcp", "--announce", "--announce-to",
                         "%s:%d" % rx.getsockname(), "--announce-interval", "0.05")
        rx.settimeout(READ_TIMEOUT)
        data, _ = rx.recvfrom(2048)
        self.assertEqual(data[4:6], sim.port.to_bytes(2, "big"))
        self.assertEqual(data[15], 0)  # plain TCP does not offer TLS
        client = Client(sim.port)
        self.addCleanup(client.close)
        time.sleep(0.2)
        rx.settimeout(QUIET)
        with self.assertRaises(socket.timeout):
            while True:
                rx.recvfrom(2048)


class AssociationTest(SimTestCase):
    def test_passcode_verdicts(self):
        # (options, request, Norvex's reading of the verdict)
        cases = [
            ([], passcode_request(), "Success"),
            (["--passcode", "refuse"], passcode_request(), "Failed"),
            (["--passcode-verdict", "Success "], passcode_request(), "Success "),
            (["--passcode", "missing"], passcode_request(), None),
            (["--passcode", "unterminated"], passcode_request(), None),
            ([], passcode_request(secret=None), "Failed"),          # proof missing
            ([], passcode_request(secret="A" * 127), "Failed"),     # proof too short
            ([], passcode_request(secret=None, version="1.0"), "Success"),  # tunnel form
            (["--passcode-check", "none"], passcode_request(secret=None), "Success"),
        ]
        for args, req, verdict in cases:
            with self.subTest(args=args, req=req[-60:]):
                sim, client = self.tcp(*args)
                client.send(req)
                reply = client.read().decode()
                self.assertEqual(element_value(reply, "Passcode"), verdict)
                self.assertTrue(reply.startswith(DECL))
                if "unterminated" not in args:
                    self.assertTrue(documents.analyse(reply.encode())["wellformed"], reply)
                client.close()
                self.sims.pop().stop()

    def test_gruu_and_media_port_answers(self):
        gruu = "sip:u@example.invalid;gr=x"
        cases = [
            ("gruu first", [], ("Gruu", gruu), ("MediaPort", "5004")),
            ("media port first", ["--assoc-order", "mediaport-first"],
             ("MediaPort", "5004"), ("Gruu", gruu)),
            ("empty gruu", ["--gruu", ""], ("Gruu", ""), ("MediaPort", "5004")),
            ("empty media port", ["--media-port", ""], ("Gruu", gruu), ("MediaPort", "")),
            ("out of range port", ["--media-port", "70000"], ("Gruu", gruu),
             ("MediaPort", "70000")),
        ]
        for name, args, first, second in cases:
            with self.subTest(name):
                sim, client = self.tcp("--gruu", gruu, *args)
                verdict, got1, got2, skipped = client.associate()
                self.assertEqual(element_value(verdict, "Passcode"), "Success")
                self.assertEqual(element_value(got1, first[0]), first[1])
                self.assertNotIn("<%s>" % second[0], got1)
                self.assertEqual(element_value(got2, second[0]), second[1])
                if second[0] == "MediaPort":
                    self.assertIn("</MediaPort>\n", got2)  # Norvex needs the line feed
                self.assertEqual(skipped, [])
                client.close()
                self.sims.pop().stop()

    def test_both_answers_in_one_write(self):
        sim, client = self.tcp("--assoc-order", "one-write")
        client.send(passcode_request())
        client.read()
        client.send(request("<GruuRequest></GruuRequest>\n"))
        both = client.read().decode()
        self.assertLess(both.find("<Gruu>"), both.find("<MediaPort>"))
        self.assertEqual(both.count(DECL), 2)
        client.send(request("<MediaPort></MediaPort>\n"))
        self.assertEqual(client.quiet_for(QUIET), b"")  # already answered

    def test_keepalive_byte_between_answers(self):
        sim, client = self.tcp("--assoc-keepalive")
        _, first, second, skipped = client.associate()
        self.assertIn("<Gruu>", first)
        self.assertIn("<MediaPort>", second)
        # Each byte is a write of its own, a little before the answer (a loaded reader may
        # still get both in one read, so the writes are checked in the record).
        sent = [e for e in sim.wait_event("sent", 5) if e["what"] != "passcode-accept"]
        self.assertEqual([e["what"] for e in sent[:4]],
                         ["keepalive", "gruu", "keepalive", "mediaport"])
        self.assertEqual([e["bytes"] for e in sent[:4:2]], [1, 1])
        for ka, answer in ((sent[0], sent[1]), (sent[2], sent[3])):
            self.assertGreater(answer["elapsed"], ka["elapsed"])
        self.assertTrue(all(k == b"\x00" for k in skipped))

    def test_split_answers(self):
        sim, client = self.tcp("--split-answers")
        client.send(request("<GruuRequest></GruuRequest>\n"))
        got = b""
        while not got.endswith(b"</response>\n"):
            got += client.read()
        self.assertTrue(documents.analyse(got)["wellformed"])
        self.assertIn(b"<Gruu>", got)
        parts = sim.wait_event("sent", 2)
        self.assertEqual([e["what"] for e in parts], ["gruu (part 1)", "gruu (part 2)"])
        self.assertEqual(parts[0]["text"] + parts[1]["text"], got.decode())

    def test_failures_at_points(self):
        cases = [
            ("passcode", "close"), ("passcode", "reset"), ("passcode", "silence"),
            ("gruu", "close"), ("mediaport", "reset"), ("accept", "close"),
            ("handshake", "reset"),
        ]
        steps = [passcode_request(), request("<GruuRequest></GruuRequest>\n"),
                 request("<MediaPort></MediaPort>\n")]
        for point, how in cases:
            with self.subTest(point=point, how=how):
                sim, client = self.tcp("--fail-at", point, "--fail-how", how)
                upto = {"accept": 0, "handshake": 0, "passcode": 1, "gruu": 2,
                        "mediaport": 3}[point]
                for i in range(upto):
                    client.send(steps[i])
                    if i < upto - 1:
                        self.assertGreater(len(client.read()), 10)
                if how == "silence":
                    self.assertEqual(client.quiet_for(QUIET), b"")
                    client.send(request("<PasscodeAck></PasscodeAck>\n"))  # still open
                elif how == "reset":
                    with self.assertRaises(ConnectionResetError):
                        client.read()
                        client.read()
                else:
                    self.assertEqual(client.read(), b"")
                client.close()
                self.sims.pop().stop()


class TlsTest(SimTestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("openssl") is None:
            raise unittest.SkipTest("openssl command not found")
        cls.pki = tempfile.mkdtemp(prefix="phone-sim-pki-")
        ext = os.path.join(cls.pki, "ext.cnf")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")

        def run(*args):
            subprocess.run(["openssl"] + list(args), cwd=cls.pki, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Throw-away test CA")
        run("req", *ec, "-keyout", "phone.key", "-out", "phone.csr", "-subj", "/CN=127.0.0.1")
        run("x509", "-req", "-in", "phone.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "phone.pem", "-days", "2", "-extfile", ext)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.pki, ignore_errors=True)

    def client_ctx(self, version=ssl.TLSVersion.TLSv1_2):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(os.path.join(self.pki, "ca.pem"))
        ctx.minimum_version = ctx.maximum_version = version
        return ctx

    def tls_sim(self, *args):
        return self.start("--cert", os.path.join(self.pki, "phone.pem"),
                          "--key", os.path.join(self.pki, "phone.key"), *args)

    def test_association_over_tls_1_2(self):
        sim = self.tls_sim("--status", "Paired", "--keepalive-interval", "0.2")
        client = Client(sim.port, self.client_ctx())
        self.addCleanup(client.close)
        self.assertEqual(client.sock.version(), "TLSv1.2")
        verdict, first, second, _ = client.associate()
        self.assertEqual(element_value(verdict, "Passcode"), "Success")
        self.assertIn("<Gruu>", first)
        self.assertIn("<MediaPort>5004</MediaPort>\n", second)
        status = client.read().decode()
        self.assertIn("<Status>Paired</Status>", status)
        self.assertEqual(client.read(), b"\x00")  # TLS keeps each keep-alive write apart
        self.assertEqual(sim.events("handshake")[0]["version"], "TLSv1.2")

    def test_refuses_tls_1_3_only_client(self):
        sim = self.tls_sim()
        with self.assertRaises((ssl.SSLError, ConnectionError)):
            Client(sim.port, self.client_ctx(ssl.TLSVersion.TLSv1_3))

    def test_slow_handshake_and_close_before_it(self):
        sim = self.tls_sim("--handshake-delay", "0.4")
        started = time.monotonic()
        client = Client(sim.port, self.client_ctx())
        self.addCleanup(client.close)
        self.assertGreaterEqual(time.monotonic() - started, 0.4)
        sim2 = self.tls_sim("--fail-at", "accept", "--fail-how", "close")
        with self.assertRaises((ssl.SSLError, ConnectionError)):
            Client(sim2.port, self.client_ctx())


class KeepaliveTest(SimTestCase):
    def test_bytes_every_interval_after_association_only(self):
        sim, client = self.tcp("--keepalive-interval", "0.2", "--keepalive-byte", "7")
        client.send(passcode_request())
        client.read()
        self.assertEqual(client.quiet_for(QUIET), b"")  # none before association ends
        client.send(request("<PCLockStatus>false</PCLockStatus>\n"))
        got = client.quiet_for(0.9)
        self.assertGreaterEqual(len(got), 3)
        self.assertEqual(set(got), {7})

    def test_silence(self):
        sim, client = self.tcp("--keepalive-interval", "0")
        client.associate()
        self.assertEqual(client.quiet_for(QUIET), b"")


class RecordTest(SimTestCase):
    def test_documents_keepalives_and_wellformedness(self):
        sim, client = self.tcp("--keepalive-interval", "0")
        good = request("<PCLockStatus>true</PCLockStatus>\n")
        bad = request("<LocalUserName>A & B</LocalUserName>\n")
        split = request("<CallStatus>Ringing</CallStatus>\n")
        client.send(good + b"\x00\x00")
        client.send(bad)
        client.send(b"\x00" + split[:30])
        time.sleep(0.1)
        client.send(split[30:])
        time.sleep(0.2)
        client.close()
        sim.wait()  # one connection, then the simulator ends
        docs = sim.events("document")
        self.assertEqual([d["text"].encode() for d in docs], [good, bad, split])
        self.assertEqual([d["wellformed"] for d in docs], [True, False, True])
        self.assertEqual([d["element"] for d in docs],
                         ["PCLockStatus", "LocalUserName", "CallStatus"])
        self.assertEqual([k["count"] for k in sim.events("keepalive")], [1, 2, 3])
        self.assertEqual(sim.events("closed")[-1]["keepalives"], 3)
        self.assertTrue(all("t" in e for e in sim.events()))

    def start(self, *args, record=True):
        # One connection only, so that the record is complete when wait() returns.
        return super().start("--connections", "1", *args, record=record)


class ScriptTest(SimTestCase):
    def test_json_script_steps(self):
        path = self.write_file("s.json", json.dumps([
            {"send": "<Status>Paired</Status>"},
            {"expect": "PBstart", "timeout": 3},
            {"srtp_key": "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk"},
            {"keepalive": 2},
            {"split": "<AnswerCall></AnswerCall>", "gap": 0.3},
            {"sleep": 0.2},
            {"close": True},
        ]))
        sim, client = self.tcp("--script", path, "--keepalive-interval", "0")
        client.associate()
        self.assertIn("<Status>Paired</Status>", client.read().decode())
        self.assertEqual(client.quiet_for(0.3), b"")  # waiting for PBstart
        client.send(request("<PBstart></PBstart>\n"))
        # Read boundaries on TCP are not the writes: cut the stream as Norvex's side would.
        items = documents.StreamSplitter().feed(client.quiet_for(READ_TIMEOUT))
        self.assertEqual([kind for kind, _ in items],
                         ["document", "document", "keepalive", "keepalive", "document"])
        self.assertIn(b"<PBstart>PBDone</PBstart>", items[0][1])  # the automatic answer
        self.assertIn(b"<IppSrtpKey>\ninline:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk\n",
                      items[1][1])
        self.assertIn(b"<AnswerCall></AnswerCall>", items[4][1])
        for _, doc in (items[0], items[1], items[4]):
            self.assertTrue(documents.analyse(doc)["wellformed"], doc)
        sim.wait_event("closed")
        parts = [e for e in sim.events("sent") if e["what"].startswith("script (part")]
        self.assertEqual(len(parts), 2)
        # 0.3 s apart as scheduled; each time is taken after its write, hence the margin.
        self.assertGreaterEqual(parts[1]["elapsed"] - parts[0]["elapsed"], 0.25)
        self.assertEqual(sim.wait_event("closed")[-1]["by"], "close")

    def test_line_script_reset(self):
        path = self.write_file("s.txt", "# phone events\n"
                               "status Zelto\n"
                               "web_config 1,0,1\n"
                               "reset\n")
        sim, client = self.tcp("--script", path, "--script-start", "connect")
        got = b""
        with self.assertRaises(ConnectionResetError):
            while True:
                data = client.read()
                self.assertTrue(data)
                got += data
        self.assertIn(b"<Status>Zelto</Status>", got)
        self.assertIn(b"<httpd.enabled>1</httpd.enabled>", got)
        self.assertIn(b"<httpd.cfg.secured>1</httpd.cfg.secured>", got)

    def test_expect_timeout_exit_code(self):
        path = self.write_file("s.txt", "expect MICstart 0.3\nsend <Status>Paired</Status>\n")
        sim, client = self.tcp("--script", path, "--connections", "1")
        client.associate()
        self.assertEqual(client.quiet_for(QUIET + 0.3), b"")
        client.close()
        self.assertEqual(sim.wait(), 3)
        self.assertEqual(sim.events("expect-timeout")[0]["element"], "MICstart")

    def test_parse_forms(self):
        steps = script.parse('send <Dtmf>5</Dtmf>\nraw \\x00ab\nsleep 0.5\n'
                             '{"reset": true}\nexpect PBstart\nkeepalive 3\n')
        self.assertEqual([s["op"] for s in steps],
                         ["write", "write", "sleep", "reset", "expect", "keepalive"])
        self.assertEqual(steps[1]["data"], b"\x00ab")
        self.assertEqual(steps[4]["timeout"], script.DEFAULT_EXPECT_TIMEOUT)
        self.assertEqual(steps[5]["count"], 3)
        for bad in ("jump 3", '[{"nothing": 1}]', '{"split": "x", "at": 0}'):
            with self.subTest(bad=bad), self.assertRaises((script.ScriptError, ValueError)):
                script.parse(bad)


class PasscodeProofTest(SimTestCase):
    def alphabets(self):
        return passcode.Alphabets(TEST_ALPHABET, TEST_ALPHABET[::-1])

    def proof(self, alph, address):
        head = "".join(passcode.encode(alph, address, t, 0x2A5) for t in (17, 42, 9))
        return passcode.chain(alph, head + "Vv12_-xY")

    def test_codec(self):
        alph = self.alphabets()
        # Worked by hand: W = 0x040302010000, 6 bits a character, the last from the second.
        self.assertEqual(passcode.encode(alph, "1.2.3.4", 0, 0), "10C20G0_")
        for flag in range(32):
            for address in ("127.0.0.1", "192.0.2.200", "255.0.128.1"):
                code = passcode.encode(alph, address, 63, 0x300 | flag)
                self.assertEqual(passcode.decode(alph, code), address, (flag, address))
        self.assertIsNone(passcode.decode(alph, "1234567!"))
        self.assertIsNotNone(passcode.decode(alph, "1234567"))

    def test_proof_check_by_the_simulator(self):
        alph = self.alphabets()
        path = self.write_file("alphabets.txt", TEST_ALPHABET + "\n" + TEST_ALPHABET[::-1] + "\n")
        good = self.proof(alph, "127.0.0.1")
        broken_chain = good[:100] + ("0" if good[100] != "0" else "1") + good[101:]
        cases = [
            (good, "Success"),
            (self.proof(alph, "127.0.0.2"), "Failed"),   # another phone's address
            (broken_chain, "Failed"),
        ]
        for secret, verdict in cases:
            with self.subTest(verdict=verdict, secret=secret[:24]):
                sim, client = self.tcp("--passcode-check", "proof", "--alphabets", path)
                client.send(passcode_request(secret=secret,
                                             value=passcode.encode(alph, "127.0.0.1", 5, 77)))
                self.assertEqual(element_value(client.read().decode(), "Passcode"), verdict)
                client.close()
                self.sims.pop().stop()


class LifecycleTest(SimTestCase):
    def test_sigterm_and_lifetime(self):
        sim = self.start("--transport", "tcp")
        started = time.monotonic()
        self.assertEqual(sim.stop(), 0)
        self.assertLess(time.monotonic() - started, 2)
        short = self.start("--transport", "tcp", "--lifetime", "0.3")
        self.assertEqual(short.wait(), 0)
        self.assertEqual(short.events()[-1]["event"], "stopped")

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


class MediaOptionsTest(unittest.TestCase):
    def test_media_options(self):
        self.assertEqual(media.parse_send("tone:700:-10"), ("tone", 700.0, -10.0))
        self.assertEqual(media.parse_send("a.wav"), ("file", os.path.abspath("a.wav")))
        for bad in ("tone:700", "tone:9000:-3", "tone:700:3", "tone:x:-3"):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                media.parse_send(bad)
        self.assertEqual([media.port_number(t) for t in ("5004", "", "70000", "abc", "0")],
                         [5004, None, None, None, None])


if __name__ == "__main__":
    unittest.main()
