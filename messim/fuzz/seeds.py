"""Writes the seed inputs of one fuzz target into a folder: inputs at and
just past messim's bounds (nesting depth, request size, parameter counts,
identifier lengths, PLP lengths), which a fuzzer growing inputs from nothing
reaches only after hours. Each target's -max_len (in fuzz_args.sh) lets the
fuzzer keep and grow them.

    python3 messim/fuzz/seeds.py TARGET FOLDER
"""

import struct
import sys
from pathlib import Path

# limits::kMaxNestingDepth in messim/src/messim_limits.h.
NESTING = 256


def nested(levels, before="select ", after=""):
    return before + "f(" * (levels - 1) + "1" + ")" * (levels - 1) + after


def batch_seeds():
    """Batch texts; the first line doubles as sp_executesql's declarations."""
    yield "nesting_at_limit", nested(NESTING)
    yield "nesting_past_limit", nested(NESTING + 1)
    yield "nesting_in_if", nested(NESTING + 1, "if ", " = 1 select 1")
    params = ", ".join(f"@p{i} int" for i in range(2000))
    yield "two_thousand_parameters", params + "\nselect @p0, @p1999"
    yield "identifier_128", "exec [" + "a" * 128 + "] 1"
    yield "identifier_129", "declare @" + "v" * 129 + " int"
    yield "alias_200", "select 1 as [" + "x" * 200 + "]"
    yield "long_string", "select N'" + "文" * 5000 + "'"
    yield "many_items", "select " + ",".join("1" for _ in range(5000))


def packet(kind, status, body, number=1):
    return struct.pack(">BBHHBB", kind, status, len(body) + 8, 0, number & 0xFF, 0) + body


def message(kind, body, size=4096, first_status=0):
    out = b""
    room = size - 8
    pieces = [body[i:i + room] for i in range(0, len(body), room)] or [b""]
    for n, piece in enumerate(pieces):
        status = (first_status if n == 0 else 0) | (1 if n == len(pieces) - 1 else 0)
        out += packet(kind, status, piece, n + 1)
    return out


ALL_HEADERS = struct.pack("<IIHQI", 22, 18, 2, 0, 1)


def sql_batch(text, first_status=0):
    return message(0x01, ALL_HEADERS + text.encode("utf-16-le"), first_status=first_status)


def rpc(procedure_id, params, first_status=0):
    return message(0x03, ALL_HEADERS + struct.pack("<HHH", 0xFFFF, procedure_id, 0) + b"".join(params),
                   first_status=first_status)


def int_param(value):
    return b"\x00\x00\x26\x04\x04" + struct.pack("<i", value)


def plp_param(data, total=None):
    """nvarchar(max) with a PLP body; `total` stated apart from what follows."""
    head = b"\x00\x00\xe7\xff\xff" + bytes([0x04, 0x08, 0xD0, 0x00, 0x00])
    stated = len(data) if total is None else total
    return head + struct.pack("<Q", stated) + struct.pack("<I", len(data)) + data + struct.pack("<I", 0)


def stream_seeds():
    """Client byte streams (after login, for fuzz_session)."""
    yield "oversized_then_batch", sql_batch("select '" + "x" * 40000 + "'") + sql_batch("select 1")
    yield "reset_batch", sql_batch("select 1", first_status=0x08)
    yield "reset_keeping_transaction_rpc", rpc(10, [plp_param("select 1".encode("utf-16-le"))], first_status=0x10)
    yield "plp_total_2_62", rpc(10, [plp_param(b"s\x00", total=1 << 62)])
    yield "plp_total_short", rpc(10, [plp_param("select 1".encode("utf-16-le"), total=4)])
    yield "plp_unknown_total", rpc(10, [plp_param("select 1".encode("utf-16-le"), total=0xFFFFFFFFFFFFFFFE)])
    yield "rpc_2000_int_parameters", rpc(10, [plp_param("select 1".encode("utf-16-le"))] +
                                         [int_param(i) for i in range(2000)])
    yield "nesting_past_limit", sql_batch(nested(NESTING + 1))


def main(target, folder):
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    if target == "fuzz_batch":
        seeds = ((name, text.encode("utf-8")) for name, text in batch_seeds())
    elif target == "fuzz_packet":
        # The first byte picks the read size.
        seeds = ((name, b"\x3f" + data) for name, data in stream_seeds())
    elif target == "fuzz_session":
        # An odd first byte opens with a made-up login at TDS 7.4.
        seeds = ((name, b"\x09" + data) for name, data in stream_seeds())
    else:
        return
    for name, data in seeds:
        (folder / name).write_bytes(data)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
