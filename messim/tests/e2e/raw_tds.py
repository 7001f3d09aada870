"""A TDS client of a few lines, for what no driver sends on demand: a
request's first packet with status bits of one's choosing (RESETCONNECTION),
a stated PLP length, thousands of parameters, a login from another source
address. Used by the end-to-end tests and by bench/messim_hostile.py."""

import os
import socket
import struct

RESET_CONNECTION = 0x08
RESET_CONNECTION_SKIP_TRAN = 0x10

ALL_HEADERS = struct.pack("<IIHQI", 22, 18, 2, 0, 1)  # transaction descriptor 0, one request outstanding
COLLATION = bytes([0x04, 0x08, 0xD0, 0x00, 0x00])     # Chinese_PRC_CI_AS


def packets(kind, payload, status=0, size=4096):
    """One message in packets of `size` bytes; `status` on the first, EOM on the last."""
    out = bytearray()
    body = size - 8
    chunks = [payload[i:i + body] for i in range(0, len(payload), body)] or [b""]
    for n, chunk in enumerate(chunks):
        bits = (status if n == 0 else 0) | (1 if n == len(chunks) - 1 else 0)
        out += struct.pack(">BBHHBB", kind, bits, len(chunk) + 8, 0, (n + 1) % 256, 0) + chunk
    return bytes(out)


def ucs2(text):
    return text.encode("utf-16-le")


def login7(user, password, database, version=0x74000004):
    """A LOGIN7 message (TDS 7.4 unless `version` says otherwise)."""
    scrambled = bytes((((b << 4) & 0xF0) | (b >> 4)) ^ 0xA5 for b in ucs2(password))
    fields = [ucs2("raw"), ucs2(user), scrambled, ucs2("raw_tds"), ucs2("127.0.0.1"), b"", ucs2("raw"), b"",
              ucs2(database)]
    offset, table, data = 94, bytearray(), bytearray()
    for f in fields:
        table += struct.pack("<HH", offset, len(f) // 2)
        data += f
        offset += len(f)
    table += b"\0" * 6  # client id
    for _ in range(3):  # SSPI, attach file, change password
        table += struct.pack("<HH", offset, 0)
    table += struct.pack("<I", 0)
    body = bytearray(struct.pack("<IIIIIIBBBBiI", 0, version, 4096, 7, os.getpid(), 0, 0xE0, 0x03, 0, 0, 0, 0x0804)
                     + table + data)
    struct.pack_into("<I", body, 0, len(body))
    return packets(0x10, bytes(body))


def literal(value):
    """A SQL literal, as pymssql's own parameter substitution writes it."""
    if isinstance(value, bytes):
        return "0x" + value.hex()
    if isinstance(value, int):
        return str(value)
    return "N'" + value.replace("'", "''") + "'"


def sql_batch(text, status=0):
    return packets(0x01, ALL_HEADERS + ucs2(text), status)


def p_int(name, value, output=False):
    head = bytes([len(name)]) + ucs2(name) + bytes([1 if output else 0]) + b"\x26\x04"
    return head + (b"\x00" if value is None else b"\x04" + struct.pack("<i", value))


def p_nvarchar(name, text):
    """nvarchar(4000), or nvarchar(max) in PLP chunks when longer."""
    data = ucs2(text)
    head = bytes([len(name)]) + ucs2(name) + b"\x00\xe7"
    if len(data) <= 8000:
        return head + struct.pack("<H", 8000) + COLLATION + struct.pack("<H", len(data)) + data
    plp = struct.pack("<Q", len(data))
    for i in range(0, len(data), 65536):
        chunk = data[i:i + 65536]
        plp += struct.pack("<I", len(chunk)) + chunk
    return head + b"\xff\xff" + COLLATION + plp + struct.pack("<I", 0)


def rpc(procedure_id, *params, status=0):
    """A call of a system procedure by number (10 sp_executesql, 11 sp_prepare, ...)."""
    return packets(0x03, ALL_HEADERS + struct.pack("<HHH", 0xFFFF, procedure_id, 0) + b"".join(params), status)


def tokens(payload):
    """(token, value) pairs from the head of a reply, as far as they are
    understood: ERROR and INFO with their numbers, ENVCHANGE with its type,
    DONE tokens, RETURNSTATUS; reading stops at any other token."""
    out, at = [], 0
    while at + 3 <= len(payload):
        token = payload[at]
        if token in (0xAA, 0xAB, 0xE3, 0xAD):
            length = struct.unpack_from("<H", payload, at + 1)[0]
            if token in (0xAA, 0xAB):
                out.append((token, struct.unpack_from("<I", payload, at + 3)[0]))
            elif token == 0xE3:
                out.append((token, payload[at + 3]))
            else:
                out.append((token, None))
            at += 3 + length
        elif token in (0xFD, 0xFE, 0xFF):
            out.append((token, struct.unpack_from("<H", payload, at + 1)[0]))
            at += 13
        elif token == 0x79:
            out.append((token, struct.unpack_from("<i", payload, at + 1)[0]))
            at += 5
        else:
            break
    return out


def error_numbers(payload):
    return [value for token, value in tokens(payload) if token == 0xAA]


class Connection:
    """A logged-in connection; `source` picks the local address."""

    def __init__(self, port, user, password, database="MES", source="127.0.0.1", host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=120, source_address=(source, 0))
        reply = self.call(login7(user, password, database))
        if reply is None or not any(token == 0xAD for token, _ in tokens(reply)):
            raise RuntimeError(f"raw login failed: {error_numbers(reply or b'')}")

    def read(self):
        """One whole reply message's payload; None when the server closed."""
        payload = bytearray()
        while True:
            head = self._exact(8)
            if head is None:
                return None
            body = self._exact(struct.unpack(">H", head[2:4])[0] - 8)
            if body is None:
                return None
            payload += body
            if head[1] & 1:
                return bytes(payload)

    def _exact(self, n):
        buf = bytearray()
        while len(buf) < n:
            try:
                chunk = self.sock.recv(n - len(buf))
            except OSError:
                return None
            if not chunk:
                return None
            buf += chunk
        return bytes(buf)

    def call(self, message):
        self.sock.sendall(message)
        return self.read()

    def close(self):
        self.sock.close()
