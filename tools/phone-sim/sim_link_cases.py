"""The phone simulator's control link: announcements, association answers and failures, TLS
and keep-alive bytes."""

import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from phonesim import announce, documents
from sim_fixture import (DECL, QUIET, READ_TIMEOUT, Client, SimTestCase, element_value,
                         passcode_request, request)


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

