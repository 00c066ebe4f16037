"""One control connection as the phone plays it: lock-step association answers, keep-alive
bytes, automatic answers, the script, and the record of what Norvex wrote.

Everything runs on one thread around select(): a TLS connection must not be read and written
from two threads at once, and one loop keeps the order of writes exactly as scheduled."""

import heapq
import itertools
import re
import select
import socket
import ssl
import struct
import sys
import time

from . import documents, media, passcode

# A short pause between a keep-alive byte and the write after it, so that the reader gets the
# byte on its own and not joined to the next document.
SEPARATE_WRITE_GAP = 0.05
SPLIT_GAP = 0.2
POLL_CEILING = 0.2
READ_SIZE = 4096
CLOSE_NOTIFY_WAIT = 0.5

ASSOCIATION_ELEMENTS = ("Passcode", "PasscodeAck", "GruuRequest", "MediaPort")


class Connection:
    def __init__(self, sock, number, cfg, recorder, on_expect_timeout=None):
        self.on_expect_timeout = on_expect_timeout
        self.sock, self.number, self.cfg, self.rec = sock, number, cfg, recorder
        self.splitter = documents.StreamSplitter()
        self.outbox = []            # (due, seq, kind, payload, label)
        self.seq = itertools.count()
        self.ended = None           # how the connection ended, once it has
        self.silent = False
        self.associated = False
        self.first_answer_sent = False
        self.second_answer_sent = False
        self.keepalive_next = None
        self.received = []          # documents in arrival order, for expect
        self.expect_cursor = 0
        self.script = list(cfg.steps)
        self.script_running = False
        self.script_wait_until = None
        self.expecting = None       # (element, deadline)
        self.expect_failed = False
        self.keepalives_in = 0
        self.documents_in = 0
        try:
            self.phone_ip = cfg.phone_ip or sock.getsockname()[0]
        except OSError:
            self.phone_ip = cfg.phone_ip or "127.0.0.1"
        self.media = None
        if cfg.media_record or cfg.media_send:
            # The phone's media address is the one Norvex reached it at; the PC's is the
            # control connection's peer.
            try:
                ends = sock.getsockname()[0], sock.getpeername()[0]
            except OSError:
                ends = None  # already gone: nothing to play
            if ends:
                self.media = media.Media(cfg, recorder, number, *ends)

    # --- the loop ------------------------------------------------------------------------

    def run(self):
        try:
            return self.serve()
        finally:
            if self.media:
                self.media.close("end")  # the simulator is stopping (after 'closed', no-op)

    def serve(self):
        self.rec.write("connected", conn=self.number, peer="%s:%d" % self.sock.getpeername()[:2])
        if self.cfg.fail_at == "handshake":
            self.fail()
        if self.cfg.script_start == "connect":
            self.start_script()
        while self.ended is None:
            now = time.monotonic()
            self.run_due(now)
            self.advance_script(now)
            self.keepalive_tick(now)
            if self.media:
                self.media.poll()
            if self.ended is not None:
                break
            timeout = max(0.0, min(self.next_wakeup(now), now + POLL_CEILING) - now)
            if isinstance(self.sock, ssl.SSLSocket) and self.sock.pending():
                readable = True
            else:
                readable = bool(select.select([self.sock], [], [], timeout)[0])
            if readable:
                self.read_once()
        return self.expect_failed

    def next_wakeup(self, now):
        times = [now + POLL_CEILING]
        if self.outbox:
            times.append(self.outbox[0][0])
        if self.script_wait_until is not None:
            times.append(self.script_wait_until)
        if self.expecting is not None:
            times.append(self.expecting[1])
        if self.keepalive_next is not None:
            times.append(self.keepalive_next)
        return min(times)

    def read_once(self):
        try:
            data = self.sock.recv(READ_SIZE)
        except (ConnectionError, ssl.SSLError, OSError) as err:
            self.finish("peer-error", error=str(err))
            return
        if not data:
            self.finish("peer")
            return
        for kind, item in self.splitter.feed(data):
            self.on_item(kind, item)

    def on_item(self, kind, item):
        if kind == "keepalive":
            self.keepalives_in += 1
            self.rec.write("keepalive", conn=self.number, count=self.keepalives_in, byte=item)
            return
        self.documents_in += 1
        info = documents.analyse(item)
        text = item.decode("utf-8", "replace")
        entry = {"conn": self.number, "number": self.documents_in, "text": text,
                 "wellformed": info["wellformed"], "root": info["root"],
                 "element": info["element"]}
        if info["attrs"]:
            entry["attrs"] = info["attrs"]
        if "error" in info:
            entry["error"] = info["error"]
        verdict = None
        if info["element"] == "Passcode" and info["wellformed"]:
            verdict = self.judge_passcode(info["attrs"])
            entry["passcode_check"] = verdict or "ok"
        elif info["element"] == "Passcode":
            verdict = "malformed document"
            entry["passcode_check"] = verdict
        self.rec.write("document", **entry)
        self.received.append((info["element"], text))
        if self.media:
            self.media.on_received(info["element"], text)
        if not self.silent:
            self.respond(info["element"], verdict)

    # --- answers -------------------------------------------------------------------------

    def judge_passcode(self, attrs):
        check = self.cfg.passcode_check
        if check == "none":
            return None
        if check == "proof":
            return passcode.check_proof(self.cfg.alphabets, attrs, self.phone_ip)
        return passcode.check_form(attrs)

    def respond(self, element, passcode_problem):
        cfg = self.cfg
        if element == "Passcode":
            if cfg.fail_at == "passcode":
                return self.fail()
            form, verdict = cfg.passcode, cfg.passcode_verdict
            if passcode_problem is not None and form == "accept":
                form, verdict = "refuse", cfg.refuse_verdict
            self.answer(documents.passcode_reply(form, verdict), "passcode-" + form)
        elif element == "PasscodeAck":
            pass
        elif element == "GruuRequest":
            if cfg.fail_at == "gruu":
                return self.fail()
            if self.first_answer_sent:
                return self.answer(documents.gruu_reply(cfg.gruu), "gruu")
            self.first_answer_sent = True
            if cfg.assoc_order == "one-write":
                self.second_answer_sent = True
                both = documents.gruu_reply(cfg.gruu) + documents.mediaport_reply(cfg.media_port)
                return self.answer(both, "gruu+mediaport", assoc=True)
            if cfg.assoc_order == "mediaport-first":
                return self.answer(documents.mediaport_reply(cfg.media_port), "mediaport",
                                   assoc=True)
            self.answer(documents.gruu_reply(cfg.gruu), "gruu", assoc=True)
        elif element == "MediaPort":
            if cfg.fail_at == "mediaport":
                return self.fail()
            if self.first_answer_sent and not self.second_answer_sent:
                self.second_answer_sent = True
                if cfg.assoc_order == "mediaport-first":
                    return self.answer(documents.gruu_reply(cfg.gruu), "gruu", assoc=True)
                return self.answer(documents.mediaport_reply(cfg.media_port), "mediaport",
                                   assoc=True)
            if cfg.assoc_order == "one-write" and self.second_answer_sent \
                    and not self.associated:
                return  # already answered in the one write
            self.answer(documents.mediaport_reply(cfg.media_port), "mediaport")
        else:
            if not self.associated:
                self.on_associated()
            body = cfg.auto_replies.get(element or "")
            if body:
                self.answer(documents.wrap(body, "response"), "auto-" + element)

    def answer(self, text, label, assoc=False):
        data = text.encode("utf-8")
        at = time.monotonic() + self.cfg.answer_delay
        if assoc and self.cfg.assoc_keepalive:
            self.schedule(at, "data", documents.KEEPALIVE_BYTE, "keepalive")
            at += SEPARATE_WRITE_GAP
        if self.cfg.split_answers and len(data) > 1:
            half = len(data) // 2
            self.schedule(at, "data", data[:half], label + " (part 1)")
            self.schedule(at + SPLIT_GAP, "data", data[half:], label + " (part 2)")
        else:
            self.schedule(at, "data", data, label)

    def on_associated(self):
        self.associated = True
        self.rec.write("associated", conn=self.number)
        if self.cfg.keepalive_interval > 0:
            self.keepalive_next = time.monotonic() + self.cfg.keepalive_interval
        if self.cfg.script_start == "assoc":
            self.start_script()

    def fail(self):
        how = self.cfg.fail_how
        self.rec.write("fail", conn=self.number, at=self.cfg.fail_at, how=how)
        if how == "silence":
            self.silent = True
            self.outbox.clear()
            self.keepalive_next = None
            self.script = []
        else:
            self.end(how)

    # --- timed writes --------------------------------------------------------------------

    def schedule(self, due, kind, payload, label):
        heapq.heappush(self.outbox, (due, next(self.seq), kind, payload, label))

    def run_due(self, now):
        while self.outbox and self.outbox[0][0] <= now and self.ended is None:
            _, _, kind, payload, label = heapq.heappop(self.outbox)
            if kind == "data":
                self.write(payload, label)
            else:
                self.end(kind)

    def write(self, data, label):
        try:
            self.sock.sendall(data)
        except (ConnectionError, ssl.SSLError, OSError) as err:
            self.finish("peer-error", error=str(err))
            return
        self.rec.write("sent", conn=self.number, what=label, bytes=len(data),
                       text=data.decode("utf-8", "replace"))
        if self.media:
            self.media.on_sent(data)

    def keepalive_tick(self, now):
        if self.keepalive_next is None or now < self.keepalive_next or self.silent:
            return
        self.keepalive_next = now + self.cfg.keepalive_interval
        self.write(bytes([self.cfg.keepalive_byte]), "keepalive")

    # --- the script ----------------------------------------------------------------------

    def start_script(self):
        if not self.script_running and self.script:
            self.script_running = True
            self.rec.write("script-start", conn=self.number, steps=len(self.script))

    def advance_script(self, now):
        while self.script_running and self.ended is None and not self.silent:
            if self.script_wait_until is not None:
                if now < self.script_wait_until:
                    return
                self.script_wait_until = None
            if self.expecting is not None:
                if not self.find_expected():
                    if now < self.expecting[1]:
                        return
                    self.expect_timed_out()
                    return
                self.expecting = None
            if not self.script:
                self.script_running = False
                self.rec.write("script-end", conn=self.number)
                return
            self.do_step(self.script.pop(0), now)

    def do_step(self, step, now):
        op = step["op"]
        if op == "write":
            self.write(step["data"], "script")
        elif op == "split":
            self.write(step["data"][:step["at"]], "script (part 1)")
            self.schedule(now + step["gap"], "data", step["data"][step["at"]:],
                          "script (part 2)")
            self.script_wait_until = now + step["gap"]
        elif op == "sleep":
            self.script_wait_until = now + step["seconds"]
        elif op == "keepalive":
            for i in range(step["count"]):
                self.schedule(now + i * SEPARATE_WRITE_GAP, "data",
                              bytes([self.cfg.keepalive_byte]), "keepalive")
            self.script_wait_until = now + step["count"] * SEPARATE_WRITE_GAP
        elif op in ("close", "reset"):
            self.end(op)
        elif op == "expect":
            self.expecting = (step["element"], now + step["timeout"])

    def find_expected(self):
        pattern = re.compile(r"<%s[\s/>]" % re.escape(self.expecting[0]))
        for i in range(self.expect_cursor, len(self.received)):
            element, text = self.received[i]
            if element == self.expecting[0] or pattern.search(text):
                self.expect_cursor = i + 1
                self.rec.write("expect-met", conn=self.number, element=self.expecting[0])
                return True
        return False

    def expect_timed_out(self):
        element = self.expecting[0]
        self.expecting = None
        self.expect_failed = True
        self.script_running = False
        self.script = []
        self.rec.write("expect-timeout", conn=self.number, element=element)
        print("EXPECT TIMEOUT %s" % element, file=sys.stderr, flush=True)
        if self.on_expect_timeout:
            self.on_expect_timeout()

    # --- ending --------------------------------------------------------------------------

    def end(self, how):
        if self.ended is not None:
            return
        if how == "reset":
            reset(self.sock)
        else:
            close_gracefully(self.sock)
        self.finish(how)

    def finish(self, how, **extra):
        if self.ended is not None:
            return
        self.ended = how
        self.silent = True  # what is still buffered is recorded, not answered
        for kind, item in self.splitter.flush():
            self.on_item(kind, item)
        if self.media:
            self.media.close()
        self.rec.write("closed", conn=self.number, by=how, documents=self.documents_in,
                       keepalives=self.keepalives_in, **extra)
        try:
            self.sock.close()
        except OSError:
            pass


def reset(sock):
    """Close with SO_LINGER 0: the peer sees a reset, not an orderly end."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    try:
        sock.close()  # no TLS close notification either
    except OSError:
        pass


def close_gracefully(sock):
    """TLS: a close notification first (without waiting long for the peer's); then FIN."""
    if isinstance(sock, ssl.SSLSocket):
        try:
            sock.settimeout(CLOSE_NOTIFY_WAIT)
            sock = sock.unwrap()
        except (ssl.SSLError, OSError, ValueError):
            pass
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    try:
        sock.close()
    except OSError:
        pass
