"""Writes the seed corpora of the fuzz targets from the test tables.

Run from the repository root with the project's interpreter:
    .venv/bin/python fuzz/make_seeds.py
Each seed is the target's option bytes followed by a literal; see the header
comment of each fuzz_*.cpp for the layout.
"""
import hashlib
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))

import test_array  # noqa: E402
import test_hstore  # noqa: E402
import test_record  # noqa: E402


def cases(test, index=0):
    """The literals of a parametrised test, encoded as UTF-8."""
    for mark in test.pytestmark:
        if mark.name == "parametrize":
            for case in mark.args[1]:
                text = case[index]
                yield text if isinstance(text, bytes) else text.encode("utf-8", "surrogatepass")


def write(target, seeds):
    folder = os.path.join(ROOT, "fuzz", "seeds", target)
    os.makedirs(folder, exist_ok=True)
    for seed in sorted(set(seeds)):
        name = hashlib.sha1(seed).hexdigest()
        with open(os.path.join(folder, name), "wb") as f:
            f.write(seed)


# Record options: bit 0 UTF-8, bits 1-2 cast form (none, identity, picky,
# per column), bits 3-5 number of columns less one.
record = []
for text in [*cases(test_record.test_record_literals), *cases(test_record.test_malformed_records)]:
    for options in (0x00, 0x01, 0x05, 0x07 | (2 << 3)):
        record.append(bytes([options]) + b"," + text)
for mark in test_record.test_delimiter.pytestmark:
    for text, delim, _ in mark.args[1]:
        record.append(b"\x01" + delim + text.encode())

# hstore options: bit 0 UTF-8.
hstore = []
for text in [*cases(test_hstore.test_hstore_literals), *cases(test_hstore.test_malformed_hstore)]:
    hstore += [b"\x00" + text, b"\x01" + text]

# Array options: bit 0 UTF-8, bits 1-4 index of the cast code (0, int, long,
# float, decimal, money, bool, text, bytea, json, other), bit 5 the array flag,
# bit 6 a conversion function for code 0.
array_literals = [
    b"{}", b"{1,2,3}", b"{{1,2},{3,4}}", b'{"a b","c\\"d",NULL,"NULL"}', b"[1:2]={a,b}",
    b"[0:1][1:2]={{1,2},{3,4}}", b"{ 1 , 2 }", b"{{{{{{{{{{{{{{{{1}}}}}}}}}}}}}}}}", b"{1.5,-2e3,NaN}",
    b"{t,f}", b'{"$1,234.50","-$5.00"}', b'{"{\\"a\\": 1}"}', b"{\\\\x41,\\\\101}", b"{a,{b}}", b"{1;2}",
]
array = []
for text in array_literals:
    for options in (0x00, 0x01, 0x41, 0x03, 0x05, 0x07, 0x09, 0x0B, 0x0D, 0x0F, 0x11, 0x13, 0x15, 0x23):
        array.append(bytes([options]) + (b";" if b";" in text else b",") + text)
for text in cases(test_array.test_literals):
    for options in (0x00, 0x01, 0x41, 0x0F):
        array.append(bytes([options]) + b"," + text)

write("record", record)
write("hstore", hstore)
write("array", array)
