"""The phone's control service: one connection at a time, TLS 1.2 or plain TCP."""

import select
import socket
import ssl
import time

from .connection import Connection, close_gracefully, reset

HANDSHAKE_TIMEOUT = 10.0
ACCEPT_POLL = 0.2
BACKLOG = 4


def tls_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    return ctx


class ControlServer:
    def __init__(self, cfg, recorder, on_first_connection=None):
        self.cfg, self.rec = cfg, recorder
        self.on_first_connection = on_first_connection
        self.ctx = tls_context(cfg.cert, cfg.key) if cfg.transport == "tls" else None
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((cfg.listen, cfg.port))
        self.listener.listen(BACKLOG)
        self.port = self.listener.getsockname()[1]
        self.expect_failed = False

    def serve(self):
        """Serves connections one after another until the configured number has been served
        (never, when that number is 0)."""
        served = 0
        while self.cfg.connections == 0 or served < self.cfg.connections:
            if not select.select([self.listener], [], [], ACCEPT_POLL)[0]:
                continue
            raw, peer = self.listener.accept()
            served += 1
            if served == 1 and self.on_first_connection:
                self.on_first_connection()
            self.serve_one(raw, peer, served)

    def serve_one(self, raw, peer, number):
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.rec.write("accepted", conn=number, peer="%s:%d" % peer[:2])
        if self.cfg.fail_at == "accept":
            self.rec.write("fail", conn=number, at="accept", how=self.cfg.fail_how)
            return self.fail_raw(raw, number)
        if self.cfg.handshake_delay > 0:
            time.sleep(self.cfg.handshake_delay)
        sock = raw
        if self.ctx is not None:
            try:
                sock = self.ctx.wrap_socket(raw, server_side=True,
                                            do_handshake_on_connect=False)
                sock.settimeout(HANDSHAKE_TIMEOUT)
                sock.do_handshake()
                sock.settimeout(None)
            except (ssl.SSLError, OSError) as err:
                self.rec.write("handshake-failed", conn=number, error=str(err))
                reset(sock)
                return
            self.rec.write("handshake", conn=number, version=sock.version(),
                           cipher=sock.cipher()[0])
        Connection(sock, number, self.cfg, self.rec, self.note_expect_timeout).run()

    def note_expect_timeout(self):
        self.expect_failed = True

    def fail_raw(self, raw, number):
        how = self.cfg.fail_how
        if how == "reset":
            reset(raw)
        elif how == "close":
            close_gracefully(raw)
        else:
            # Silence: hold the connection, read and drop, until the peer goes.
            while True:
                select.select([raw], [], [])
                try:
                    if not raw.recv(4096):
                        break
                except OSError:
                    break
            raw.close()
        self.rec.write("closed", conn=number, by=how)

    def close(self):
        self.listener.close()
