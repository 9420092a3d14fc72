#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets and their dictionary, from the reference encoder.

Run from anywhere: ``python3 fuzz/make_corpus.py``. It replaces fuzz/corpus/ and fuzz/korvel.dict;
the seeds are small results of every column type and kind, cut into packets at several sizes, and
the answers a server gives besides results (errors, refusals). Input formats are those described at
the top of each fuzz_*.cpp.
"""

import shutil
import struct
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python"))

from korvelproto.testing import (OK_HEAD, Column, Kind, MessageType, Packet, TypeCode,  # noqa: E402
                                 end_packet, error_response, http_response, protocol_error_response,
                                 result_packets, result_response, schema_payload)

V, OV, C, OC = Kind.VECTOR, Kind.OPTIONAL_VECTOR, Kind.CONSTANT, Kind.OPTIONAL_CONST
T = TypeCode

SAMPLES = {
    T.UNSIGNED_LONG: np.array([1, 2**64 - 1, 0], dtype=np.uint64),
    T.LONG: [-1, 7, 2**62],
    T.DOUBLE: [0.5, -1e300, float("nan")],
    T.STRING: ["ab", "", "héllo wörld"],
    T.CUSTOM_BOOL: [True, False, True],
    T.EMBEDDING: [[1.0, 2.0, 3.0], [], [0.25] * 5],
}
VECTOR_ONLY = {
    T.ID_LIST: [[1, 2], [], [3]],
    T.ENTITY_LIST: [[(False, 5), (True, 9)], [], [(True, 1)]],
    T.VALUE_TYPE: [1, 4, 6],
    T.ID1: [1, 2, 3],
    T.ID2: [4, 5, 6],
    T.ID3: [7, 8, 9],
    T.ID4: [1, 65535, 2],
    T.ID5: [10, 11, 12],
    T.ID6: [13, 2**32 - 1, 14],
    T.COMMIT_HASH: np.array([0xdeadbeef, 0, 2**64 - 1], dtype=np.uint64),
}


def columns_of(type_code, values):
    """The type in every kind it comes in, three rows, the second row null where it can be."""
    nullable = [values[0], None, values[2]]
    name = type_code.name.lower()
    return [Column(name + "_v", type_code, V, values), Column(name + "_ov", type_code, OV, nullable),
            Column(name + "_c", type_code, C, values[0]), Column(name + "_oc", type_code, OC, values[2]),
            Column(name + "_on", type_code, OC, None)]


def result_sets():
    """Named lists of batches (each a list of columns with the same schema)."""
    sets = {name.name.lower(): [columns_of(name, values)] for name, values in SAMPLES.items()}
    for type_code, values in VECTOR_ONLY.items():
        sets[type_code.name.lower()] = [[Column(type_code.name.lower(), type_code, V, values)]]
    sets["property_null"] = [[Column("nothing", T.PROPERTY_NULL, C), Column("n", T.LONG, V, [1])]]
    sets["two_batches"] = [[Column("s", T.STRING, V, ["a", "bc"]), Column("x", T.LONG, OV, [1, None])],
                           [Column("s", T.STRING, V, ["def"]), Column("x", T.LONG, OV, [None])]]
    sets["zero_rows"] = [[Column("a", T.LONG, V, []), Column("b", T.DOUBLE, OV, []),
                          Column("e", T.ENTITY_LIST, V, [])]]
    sets["no_columns"] = [[]]
    # Longer than the response target's input buffer when sent as one packet.
    sets["long_text"] = [[Column("t", T.STRING, V, ["x" * 1500, "y" * 1500])]]
    return sets


def response_stream_seeds():
    """(name, control byte and schedule, response) for the response stream target."""
    answers = {}
    for name, batches in result_sets().items():
        answers[name] = result_response(batches, time=1.5)
        answers[name + "_cut16"] = result_response(batches, time=1.5, max_payload=16)
    answers["only_end"] = http_response([end_packet(0.25)])
    answers["error"] = error_response(3, "Analyze error: no such label")
    answers["protocol_error"] = protocol_error_response("bad request")
    answers["http_500"] = b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"
    answers["bad_type"] = http_response([Packet(9, b"")])
    schedules = [b"\x00", b"\x01\x00", b"\x0b\x02\x06\x10", b"\x03\x0f\x00\x40", b"\x09\x03"]
    seeds = []
    for index, (name, response) in enumerate(sorted(answers.items())):
        seeds.append((name, schedules[index % len(schedules)] + response))
    return seeds


def record(packet):
    """One record of the decoder target's input."""
    if packet.type in (MessageType.SCHEMA, MessageType.DATA):
        payload = bytes(packet.payload)
        return bytes([packet.type]) + struct.pack("<H", len(payload)) + payload
    return bytes([packet.type])


def decoder_seeds():
    seeds = []
    for name, batches in result_sets().items():
        for max_payload in (1 << 16, 24, 12):
            try:
                packets = result_packets(batches, max_payload=max_payload)
            except ValueError:  # an item wider than the payload size
                continue
            seeds.append((f"{name}_cut{max_payload}", b"".join(map(record, packets + [end_packet()]))))
    seeds.append(("unknown_type", record(Packet(MessageType.SCHEMA, schema_payload([Column("x", 9, V)])))))
    return seeds


def request_text_seeds():
    def texts(flags, graph, host, port, query, commit=0, change=0):
        words = (struct.pack("<Q", commit) if flags & 1 else b"") + (struct.pack("<Q", change) if flags & 2 else b"")
        fields = b"".join(bytes([len(t)]) + t for t in (graph, host, port))
        return bytes([flags]) + words + fields + query
    return [
        ("plain", texts(0, b"default", b"127.0.0.1", b"7687", b"MATCH (n) RETURN n")),
        ("commit_and_change", texts(3, b"g", b"localhost", b"1", b"RETURN 1", 0xabc, 2**64 - 2)),
        ("unicode_graph", texts(1, "gräph".encode(), b"::1", b"80", b"", 2**64 - 1)),
        ("blank_in_graph", texts(0, b"a b", b"h", b"1", b"q")),
        ("crlf_in_host", texts(0, b"g", b"h\r\nX: y", b"1", b"q")),
        ("ampersand_in_graph", texts(2, b"a&commit=1", b"h", b"1", b"q", change=5)),
        ("space_in_port", texts(0, b"g", b"h", b"1 2", b"q")),
    ]


def request_header_seeds():
    def settings(mode, user, secret, headers=(), query=b"RETURN 1"):
        fields = [user, secret] + [part for header in headers for part in header]
        return bytes([mode | len(headers) << 2]) + b"".join(bytes([len(f)]) + f for f in fields) + query
    return [
        ("none", settings(0, b"", b"")),
        ("basic", settings(1, b"Aladdin", b"open sesame")),
        ("basic_utf8", settings(1, "ädmin".encode(), "pässwörd".encode(), [(b"X-A", b"1")])),
        ("basic_colon_in_user", settings(1, b"a:b", b"p")),
        ("bearer", settings(2, b"", b"t0k3n", [(b"X-Trace", b"a b"), (b"x-other", b"")])),
        ("bearer_blank", settings(2, b"", b"t k")),
        ("basic_then_bearer", settings(3, b"u", b"tok\n")),
        ("header_crlf", settings(0, b"", b"", [(b"X-A", b"v\r\nHost: evil")])),
        ("header_own_name", settings(2, b"", b"t", [(b"Content-Length", b"0")])),
        ("header_twice", settings(0, b"", b"", [(b"X-A", b"1"), (b"x-a", b"2"), (b"X-B", b"3")])),
        ("header_name_blank", settings(0, b"", b"", [(b"X A", b"1")])),
    ]


def commit_hash_seeds():
    texts = [b"head", b"0", b"deadbeef", b"DEADbeef", b"ffffffffffffffff", b"10000000000000000",
             b"00000000000000000000001", b"12g", b"", b"-1", b"0x1", b" 1", b"Head"]
    return [(f"seed{index:02d}", text) for index, text in enumerate(texts)]


def parameter_token_seeds():
    texts = [b"RETURN $a", b"MATCH (p {name: $name}) RETURN p.age > $0, $`a``b`",
             b"RETURN '$a\\'$b' \"$c\" `$d` // $e\n/* $f */ $g", b"RETURN $list[1..$n], $m.key",
             b"RETURN $$", b"RETURN a$b", b"RETURN $`a", b"RETURN $1a", b"RETURN $x.5", b"RETURN n.$x",
             b"RETURN '\\", b"/* $a", b"RETURN $\xc3\xa4"]
    return [(f"seed{index:02d}", text) for index, text in enumerate(texts)]


def dictionary_entries():
    """Protocol tokens: HTTP head parts, size lines, packet headers and every accepted column header."""
    tokens = [OK_HEAD, b"HTTP/1.1 200 OK\r\n", b"HTTP/1.1 ", b" 200 ", b"\r\n", b"\r\n\r\n",
              b"Transfer-Encoding: chunked\r\n", b"00000000\r\n\r\n", b"head", b"&", b"#", b"=", b"%", b"?",
              b"Host: ", b"Content-Length: ", b"Content-Type", b"Connection", b"Authorization", b"Basic ",
              b"Bearer ", b":"]
    tokens += [b"%08x\r\n" % size for size in (0, 5, 9, 13, 16, 0xffffffff)]
    tokens += [b"%08X\r\n" % 0xabcdef]
    tokens += [struct.pack("<BI", t, n) for t in MessageType for n in (0, 4)]
    pairs = [(t, k) for t in SAMPLES for k in (V, OV, C, OC)] + [(t, V) for t in VECTOR_ONLY]
    pairs.append((T.PROPERTY_NULL, C))
    tokens += [struct.pack("<IIB", 1, t, k) for t, k in pairs]
    tokens += [struct.pack("<I", n) for n in (1, 3, 0xffffffff)]
    return tokens


def dictionary_line(index, token):
    text = "".join(chr(b) if 32 <= b < 127 and chr(b) not in '"\\' else f"\\x{b:02x}" for b in token)
    return f'token{index:03d}="{text}"'


def main():
    corpus = HERE / "corpus"
    shutil.rmtree(corpus, ignore_errors=True)
    targets = {
        "fuzz_response_stream": response_stream_seeds(),
        # The same responses, handed straight to the decoder (the control byte's drain bit is unused).
        "fuzz_response_decoder": response_stream_seeds(),
        "fuzz_decoder": decoder_seeds(),
        "fuzz_request_texts": request_text_seeds(),
        "fuzz_request_headers": request_header_seeds(),
        "fuzz_commit_hash": commit_hash_seeds(),
        "fuzz_parameter_tokens": parameter_token_seeds(),
    }
    for target, seeds in targets.items():
        folder = corpus / target
        folder.mkdir(parents=True)
        for name, data in seeds:
            (folder / name).write_bytes(data)
        print(f"{target}: {len(seeds)} seeds, {sum(len(d) for _, d in seeds)} bytes")
    lines = ["# Protocol tokens for the fuzz targets, written by make_corpus.py."]
    lines += [dictionary_line(i, t) for i, t in enumerate(dictionary_entries())]
    (HERE / "korvel.dict").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
