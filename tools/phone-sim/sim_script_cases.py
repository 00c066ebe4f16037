"""The phone simulator's record, scripts, passcode proof and lifetime."""

import json
import time

from phonesim import documents, passcode, script
from sim_fixture import (QUIET, READ_TIMEOUT, TEST_ALPHABET, SimTestCase, element_value,
                         passcode_request, request)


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
