#!/usr/bin/env python3
"""Writes json_dumps.jsonl: JSON texts with what Python's json module writes for them.

Each line is an ASCII JSON object {"input": text, "canonical": ..., "default": ...} where
  canonical = json.dumps(json.loads(text), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
  default   = json.dumps(json.loads(text))
The C++ writers must reproduce both byte for byte. Run once and commit the output; the tests never run Python.
The seed is fixed, so a rerun with the same Python gives the same file.
"""

import json
import random
import struct
import sys
from pathlib import Path

OUT = Path(__file__).with_name("json_dumps.jsonl")
rng = random.Random(20250301)

# Texts written by hand: number spellings, escapes, duplicate names, whitespace, nesting.
HAND_TEXTS = [
    "0", "-0", "1", "-1", "0.0", "-0.0", "1.0", "1e0", "1E2", "1.0e2", "1e-7", "100e-2", "0e0", "-0e-0",
    "0.1", "0.2", "0.30000000000000004", "0.10000000000000001", "368.8215646258503", "368.82156462585033",
    "1e15", "1e16", "1e-05", "1e-4", "0.0001", "0.00001", "9.999e-05", "9999999999999998.0", "1e22", "1e23",
    "123456789012345678", "123456789012345678.0", "1.5e300", "5e-324", "4.9e-324", "2.2250738585072014e-308",
    "1.7976931348623157e308", "1.7976931348623157E+308", "-1.7976931348623157e308", "1e-400", "123.456e2",
    "0.5", "2.5", "1234567.0", "12345678901234567890.0", "3.141592653589793", "2.718281828459045",
    "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
    "18446744073709551615", "18446744073709551616", "-18446744073709551616", "1180591620717411303424",
    "-1180591620717411303424", str(10**100), str(-(10**300)), str(2**1000),
    "[9223372036854775807, 18446744073709551616, -18446744073709551617, 1.0]",
    '""', '"plain"', '"\\"quoted\\" and \\\\ back"', '"\\/ slash"', '"\\b\\f\\n\\r\\t"',
    '"\\u0000\\u0001\\u001f\\u0020\\u007f\\u0080\\u009f"', '"\\u00e9\\u00E9 caf\\u00e9"', '"caf\u00e9"',
    '"line\\u2028sep\\u2029para"', '"\u2028\u2029"', '"\\ud83d\\ude00 \\uD834\\uDD1E"', '"\U0001F600\U0001D11E"',
    '"\\ufeff bom inside"', '"\\uffff\\ue000\\ufffd"', '"\\u10ffff"', '"\\udbff\\udfff"', '"tab\\there"',
    "true", "false", "null", "[]", "{}", "[[]]", "{\"a\":{}}", " \t\n\r[ 1 , 2 ]\r\n",
    '{"b": 1, "a": 2, "b": 3}', '{"a": 1, "a": {"x": 1}, "c": [], "a": null}',
    '{"z": 1, "y": {"d": 1, "c": 2, "b": {"f": [3, 2, 1], "e": {}}}, "x": [{"q": 1, "p": 2}]}',
    '{"\u00e9": 1, "e": 2, "\U0001F600": 3, "\uffff": 4, "\ue000": 5, "\\u0000": 6, "": 7, "E": 8, "~": 9}',
    '{"\\u007f": "del", " ": "space", "\\u001f": "us", "\u2028": "ls"}',
    '[1, 1.0, -0.0, 1e16, "1", true, null, [], {}]',
    '{"entries": [{"id": "a1", "at": "2025-03-01T09:00:00Z", "url": "https://example.invalid/a?b=c&d=%20",'
    ' "size": 1048576, "duration_s": 12.5, "targets": [{"kind": "speaker", "name": "K\u00fcche"}]}]}',
    "[" * 64 + "]" * 64,
    "[" * 100 + "1" + "]" * 100,
]

STRING_BITS = [
    "a", "Z", "hello", " ", "/", '"', "\\", "\x00", "\x01", "\b", "\t", "\n", "\x0b", "\f", "\r", "\x1b",
    "\x1f", "\x7f", "\x80", "\x85", "\x9f", "\xa0", "\xe9", "\xff", "\u0100", "\u07ff", "\u0800", "\u2028",
    "\u2029", "\u200b", "\u3000", "\ufeff", "\ufffd", "\uffff", "\ue000", "\u4e2d\u6587", "\U00010000",
    "\U0001F600", "\U0001D11E", "\U0010FFFF", "K\u00fcche", "caf\u00e9", "https://example.invalid/p?q=1&r=2",
]

NAME_BITS = ["id", "at", "url", "size", "name", "b", "a", "B", "A", "_", "~", "\xe9", "e", "\U0001F600",
              "\uffff", "\ue000", "\u2028", "k\u00fcche", "", " ", "\x00", "\x7f", "10", "9", "aa", "a\x00"]


def random_float():
    kind = rng.randrange(8)
    if kind == 0:
        # Any finite double, from its bit pattern.
        while True:
            value = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
            if value == value and abs(value) != float("inf"):
                return value
    if kind == 1:
        return rng.randrange(1, 10**7) / 44100
    if kind == 2:
        return rng.uniform(-1e6, 1e6)
    if kind == 3:
        return rng.randrange(-10**6, 10**6) / 10 ** rng.randrange(0, 8)
    if kind == 4:
        return float(rng.randrange(-10**17, 10**17))
    if kind == 5:
        return rng.choice([1e15, 1e16, 1e-05, 1e-4, 0.1, -0.0, 0.0, 5e-324, 1.7976931348623157e308,
                           2.2250738585072014e-308, 368.8215646258503, 9999999999999998.0, 1e22, 0.5])
    if kind == 6:
        return rng.random() * 10 ** rng.randrange(-30, 30)
    return -rng.random() * 10 ** rng.randrange(-320, 300)


def random_integer():
    kind = rng.randrange(5)
    if kind == 0:
        return rng.randrange(-1000, 1000)
    if kind == 1:
        return rng.randrange(-2**63, 2**64)
    if kind == 2:
        return rng.choice([2**63 - 1, 2**63, -2**63, -2**63 - 1, 2**64 - 1, 2**64, -2**64, 2**70, -2**70])
    if kind == 3:
        return rng.randrange(-10**rng.randrange(20, 200), 10**rng.randrange(20, 200))
    return rng.getrandbits(rng.randrange(1, 64))


def random_string():
    return "".join(rng.choice(STRING_BITS) for _ in range(rng.randrange(0, 6)))


def random_key():
    return "".join(rng.choice(NAME_BITS) for _ in range(rng.randrange(1, 3)))


def random_value(depth):
    roll = rng.randrange(10 if depth < 5 else 7)
    if roll == 0:
        return rng.choice([None, True, False])
    if roll in (1, 2):
        return random_float()
    if roll == 3:
        return random_integer()
    if roll in (4, 5, 6):
        return random_string()
    if roll in (7, 8):
        return {random_key(): random_value(depth + 1) for _ in range(rng.randrange(0, 6))}
    return [random_value(depth + 1) for _ in range(rng.randrange(0, 6))]


def plan_like():
    return {
        "revision": rng.randrange(1, 10**6),
        "home": "%032x" % rng.getrandbits(128),
        "built_at": "2025-03-0%dT%02d:%02d:00+01:00" % (rng.randrange(1, 10), rng.randrange(24), rng.randrange(60)),
        "entries": [
            {
                "url": "https://media.example.invalid/s/%d.mp3?sig=%x" % (i, rng.getrandbits(64)),
                "id": "%08x-%04x" % (rng.getrandbits(32), rng.getrandbits(16)),
                "sha256": "%064x" % rng.getrandbits(256),
                "size": rng.randrange(1, 10**8),
                "duration_s": rng.randrange(1, 10**7) / 44100,
                "volume": round(rng.random(), 2),
                "targets": [{"name": random_string(), "aid": rng.randrange(1, 100)} for _ in range(rng.randrange(0, 3))],
            }
            for i in range(rng.randrange(1, 5))
        ],
    }


def spellings(value):
    """Several JSON texts for one value, so the parser meets more than one writer's style."""
    yield json.dumps(value, ensure_ascii=False)
    yield json.dumps(value, ensure_ascii=True, indent=rng.choice([None, 1, 2, "\t"]))
    yield json.dumps(value, separators=(",", ":"), ensure_ascii=rng.choice([True, False]))


def main():
    texts = list(HAND_TEXTS)
    for _ in range(40):
        texts.extend(spellings(plan_like()))
    for _ in range(240):
        value = random_value(0)
        texts.append(rng.choice(list(spellings(value))))
    for _ in range(60):
        texts.append(json.dumps([random_float() for _ in range(8)]))
    with OUT.open("w", encoding="ascii", newline="\n") as out:
        for text in texts:
            value = json.loads(text)
            line = {
                "input": text,
                "canonical": json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False),
                "default": json.dumps(value),
            }
            out.write(json.dumps(line) + "\n")
    print(f"{len(texts)} vectors written to {OUT} by Python {sys.version.split()[0]}")


if __name__ == "__main__":
    main()
