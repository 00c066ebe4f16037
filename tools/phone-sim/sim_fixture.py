"""Fixtures of the phone simulator's self-test: the simulator as a process, a small client
that speaks Norvex's side of the control link, and the test case that starts and stops them.
Only ephemeral ports on 127.0.0.0/8 are used."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.join(HERE, "phone_sim.py")
sys.path.insert(0, HERE)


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

