"""Pairing codes and the check of the pairing proof that Norvex sends in its Passcode request.

The two 64-character alphabets are the project's own secret tables, so they are not in this
tool: a check that needs them takes them from a file (two lines of 64 characters, the first
and the second alphabet). Without that file only the form of the request is checked."""

import ipaddress

ALPHABET_SIZE = 64
CODE_LENGTH = 8
PROOF_LENGTH = 128
CHAIN_START = 32              # proof characters from here on are chained from the previous one
# Characters 25-32 (the version code) use a mapping of their own, so only their form is checked.
PROGRAM_VERSION = "4.4.0.0"
SSH_FORM_VERSION = "1.0"
FORBIDDEN = set('<>&"\' \t\r\n')

FLAG_REVERSE_BYTES = 0x01
FLAG_EXCHANGE_PAIRS = 0x02
FLAG_SWAP_HALVES = 0x04
FLAG_REVERSE_BITS = 0x08
FLAG_SECOND_ALPHABET = 0x10

PAYLOAD_BITS = 40
FLAG_BITS = 8
CHAR_BITS = 6


class Alphabets:
    def __init__(self, first, second):
        for table in (first, second):
            if len(table) != ALPHABET_SIZE or len(set(table)) != ALPHABET_SIZE:
                raise ValueError("an alphabet needs 64 distinct characters")
        if set(first) != set(second):
            raise ValueError("both alphabets must hold the same characters")
        self.first, self.second = first, second

    @classmethod
    def load(cls, path):
        with open(path, encoding="ascii") as f:
            lines = [line.rstrip("\r\n") for line in f if line.strip()]
        if len(lines) != 2:
            raise ValueError("%s: two lines of 64 characters expected" % path)
        return cls(lines[0], lines[1])


def _bytes_of(u):
    return [(u >> (8 * i)) & 0xFF for i in range(5)]  # B0 .. B4


def _value_of(b):
    return sum(v << (8 * i) for i, v in enumerate(b))


def _reverse_bits(byte):
    return int("{:08b}".format(byte)[::-1], 2)


def _transform(b, flag, undo):
    steps = [
        (FLAG_REVERSE_BYTES, lambda b: b[::-1]),
        (FLAG_EXCHANGE_PAIRS, lambda b: [b[3], b[4], b[2], b[0], b[1]]),
        (FLAG_SWAP_HALVES, lambda b: [((v << 4) | (v >> 4)) & 0xFF for v in b]),
        (FLAG_REVERSE_BITS, lambda b: [_reverse_bits(v) for v in b]),
    ]
    for bit, step in (reversed(steps) if undo else steps):
        if flag & bit:
            b = step(b)
    return b


def encode(alphabets, address, time_field, random_value):
    """The 8-character code of ADDRESS (dotted text) with a 6-bit time field and a 10-bit
    random value, as the phone shows it."""
    octets = ipaddress.IPv4Address(address).packed
    flag = random_value & 0xFF
    b = [((time_field & 0x3F) << 2) | ((random_value >> 8) & 0x3)] + list(octets)
    u = _value_of(_transform(b, flag, undo=False))
    w = (u << FLAG_BITS) | flag
    table = alphabets.second if flag & FLAG_SECOND_ALPHABET else alphabets.first
    chars = [alphabets.second[w & 0x3F]]
    for i in range(1, CODE_LENGTH):
        chars.append(table[(w >> (CHAR_BITS * i)) & 0x3F])
    return "".join(reversed(chars))


def decode(alphabets, code):
    """The dotted address in CODE, or None when a character is outside the alphabets."""
    if not code or code[-1] not in alphabets.second:
        return None
    flag = alphabets.second.index(code[-1])
    table = alphabets.second if flag & FLAG_SECOND_ALPHABET else alphabets.first
    v = 0
    for c in code:
        if c not in table:
            return None
        v = v * ALPHABET_SIZE + table.index(c)
    u = (v >> FLAG_BITS) & ((1 << PAYLOAD_BITS) - 1)
    b = _transform(_bytes_of(u), flag, undo=True)
    return str(ipaddress.IPv4Address(bytes(b[1:5])))


def chain(alphabets, proof_head):
    """Fills the proof from position 32 on: each character indexed by the previous one."""
    text = list(proof_head)
    for pos in range(len(text), PROOF_LENGTH):
        table = alphabets.first if pos % 2 == 0 else alphabets.second
        text.append(table[ord(text[pos - 1]) % ALPHABET_SIZE])
    return "".join(text)


def check_form(attrs):
    """None when the Passcode attributes have one of the two forms Norvex sends, else why not."""
    version = attrs.get("version")
    value = attrs.get("value")
    if version is None or value is None:
        return "version or value attribute missing"
    if value not in ("",) and len(value) != CODE_LENGTH:
        return "pairing code of %d characters" % len(value)
    secret = attrs.get("secret")
    if version == SSH_FORM_VERSION:
        return None if secret is None else "secret in the tunnel form"
    if version != PROGRAM_VERSION:
        return "unexpected version %r" % version
    if secret is None:
        return "secret missing"
    if len(secret) != PROOF_LENGTH:
        return "secret of %d characters" % len(secret)
    if any(c in FORBIDDEN or not c.isprintable() for c in secret):
        return "secret holds a character outside the alphabets"
    return None


def check_proof(alphabets, attrs, phone_ip):
    """None when the proof's three address codes decode to PHONE_IP, its tail is chained as
    it must be and a non-empty pairing code decodes to PHONE_IP too; else the reason."""
    problem = check_form(attrs)
    if problem or attrs.get("version") == SSH_FORM_VERSION:
        return problem
    secret = attrs["secret"]
    for kind in range(3):
        block = secret[kind * CODE_LENGTH:(kind + 1) * CODE_LENGTH]
        got = decode(alphabets, block)
        if got != phone_ip:
            return "address block %d decodes to %s" % (kind + 1, got)
    if chain(alphabets, secret[:CHAIN_START]) != secret:
        return "chained tail does not follow"
    value = attrs["value"]
    if value and decode(alphabets, value) != phone_ip:
        return "pairing code decodes to %s" % decode(alphabets, value)
    return None
