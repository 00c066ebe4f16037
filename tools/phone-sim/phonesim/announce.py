"""The phone's UDP announcement (discovery datagram) and the thread that repeats it."""

import ipaddress
import socket
import struct
import threading

ANNOUNCE_LENGTH = 16
ADDRESS_AT = 0
PORT_AT = 4
FIRMWARE_AT = 6
FIRMWARE_FIELD_MAX = 6   # bytes 6-11: version (3 bytes) or, on old firmware, the MAC address
PROTOCOL_AT = 15
PROTOCOL_TLS = 2


def build(address, port, firmware, protocol):
    """16 bytes: address, control port (network order), FIRMWARE (bytes for 6..11, at most
    six: a version is three), zeros, protocol."""
    if len(firmware) > FIRMWARE_FIELD_MAX:
        raise ValueError("at most %d firmware/MAC bytes" % FIRMWARE_FIELD_MAX)
    data = bytearray(ANNOUNCE_LENGTH)
    data[ADDRESS_AT:ADDRESS_AT + 4] = ipaddress.IPv4Address(address).packed
    data[PORT_AT:PORT_AT + 2] = struct.pack("!H", port)
    data[FIRMWARE_AT:FIRMWARE_AT + len(firmware)] = bytes(firmware)
    data[PROTOCOL_AT] = protocol
    return bytes(data)


def parse_version(text):
    parts = [int(p) for p in text.split(".")]
    if len(parts) != 3 or not all(0 <= p <= 255 for p in parts):
        raise ValueError("firmware version is MAJOR.MINOR.PATCH, each 0-255")
    return bytes(parts)


class Announcer(threading.Thread):
    """Sends PAYLOAD to DEST every INTERVAL seconds, COUNT times (0: until STOP is set)."""

    def __init__(self, payload, dest, source, interval, count, stop, recorder):
        super().__init__(name="announcer", daemon=True)
        self.payload, self.dest, self.interval, self.count = payload, dest, interval, count
        self.stop, self.recorder = stop, recorder
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if source:
            self.sock.bind((source, 0))
        self.sent = 0

    def run(self):
        try:
            while not self.stop.is_set() and (self.count == 0 or self.sent < self.count):
                try:
                    self.sock.sendto(self.payload, self.dest)
                    self.sent += 1
                    self.recorder.write("announce", to="%s:%d" % self.dest,
                                        hex=self.payload.hex(), number=self.sent)
                except OSError as err:
                    self.recorder.write("announce-failed", error=str(err))
                if self.count and self.sent >= self.count:
                    break
                self.stop.wait(self.interval)
        finally:
            self.sock.close()
