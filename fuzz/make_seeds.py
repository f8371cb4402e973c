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

# Load options: bits 0-6 index of the type OID in fuzz_load.cpp's table,
# bit 7 the session zone for timestamptz.
load_texts = {
    0: [b"2020-02-29", b"0001-01-01 BC", b"infinity", b"10000-01-01"],
    1: [b"23:59:59.999999", b"24:00:00", b"00:00:00.5"],
    2: [b"04:05:06+05:30:15", b"12:00:00-08", b"00:00:00+00"],
    3: [b"2020-01-02 03:04:05.000006", b"0001-01-01 00:00:00 BC", b"-infinity"],
    4: [b"2020-10-25 02:30:00+01", b"0001-01-01 00:09:21+00:09:21", b"9999-12-31 23:59:59.999999+00"],
    5: [b"1 year 2 mons -3 days +04:05:06.789", b"-00:00:01", b"-178000000 years", b"100:00:00"],
    6: [b"{2020-01-01,NULL,infinity}"],
    10: [b'{"2020-01-01 00:00:00+01",NULL}'],
    11: [b'{"1 day","-00:00:01"}'],
    15: [b"NaN", b"-Infinity", b"12.30"],
    21: [b"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"],
    22: [b"192.168.0.1/24", b"::1"],
    24: [b"{{1,2},{NULL,4}}"],
    30: [b"{(1,1),(0,0);(3,3),(2,2)}"],
}
load = []
for index, texts in load_texts.items():
    for text in texts:
        load += [bytes([index]) + text, bytes([index | 128]) + text]

write("record", record)
write("hstore", hstore)
write("array", array)
write("load", load)


# Binary load options: bits 0-6 index of the type OID in fuzz_load_binary.cpp's
# table, bit 7 Europe/Paris as the session zone. The values are the server's
# own send functions' output, so this part needs the test server.
BINARY_OIDS = [21, 23, 20, 26, 700, 701, 1700, 16, 25, 1043, 1042, 19, 705, 18, 17, 114,
               3802, 2950, 869, 650, 1082, 1083, 1266, 1114, 1184, 1186, 1005, 1007, 1016, 1021, 1022, 1231,
               1000, 1009, 1002, 1001, 199, 3807, 2951, 1041, 651, 1182, 1183, 1270, 1115, 1185, 1187, 1028]
BINARY_VALUES = [
    "(-32768)::int2", "2147483647::int4", "(-9223372036854775808)::int8", "4294967295::oid", "1.1::float4",
    "'NaN'::float4", "5e-324::float8", "'-Infinity'::float8", "12.30::numeric", "'NaN'::numeric",
    "'-Infinity'::numeric", "(-0.000001)::numeric", "1e40::numeric", "true", "'héllo'::text",
    "'ab'::varchar", "'ab'::char(4)", "'pg_class'::name", "'lit'::unknown", "chr(200)::\"char\"",
    "'\\x00ff'::bytea", "'{\"a\": [1, null]}'::json", "'{\"a\": [1, null]}'::jsonb",
    "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid", "'192.168.0.1/24'::inet", "'::1'::inet",
    "'10.0.0.0/8'::cidr", "'2020-02-29'::date", "'infinity'::date", "'0044-03-15 BC'::date",
    "'24:00:00'::time", "'12:34:56.5'::time", "'04:05:06+05:30:15'::timetz", "'infinity'::timestamp",
    "'0044-03-15 10:00:00 BC'::timestamp", "'2020-10-25 01:30:00+00'::timestamptz",
    "'0001-01-01 00:00:00+00'::timestamptz", "interval '1 year 2 mons -3 days 04:05:06.789'",
    "interval '178956970 years'", "'[2:3][-1:0]={{1,2},{3,null}}'::int2[]", "array[1, null]::int4[]",
    "array[[1.5]]::numeric[]", "array['a', null]::text[]", "array['2020-01-01'::date, 'infinity']",
    "array['2020-01-01 00:00+00'::timestamptz]", "array[interval '1 day']", "'{}'::int4[]",
]


def binary_seeds():
    """Option byte and send-function bytes of each value; None without a server."""
    import _pg

    try:
        cnx = _pg.connect()
    except _pg.InternalError:
        print("no server: the seeds of load_binary are left as they are", file=sys.stderr)
        return None
    seeds = []
    try:
        for expression in BINARY_VALUES:
            (oid, send), = _pg.typed_query(
                cnx, f"select t.oid::int8, t.typsend::text from pg_type t where t.oid = pg_typeof({expression})"
            ).fetch()
            (data,), = _pg.typed_query(cnx, f"select {send}({expression})").fetch()
            index = BINARY_OIDS.index(oid)
            seeds += [bytes([index]) + data, bytes([index | 128]) + data]
    finally:
        cnx.close()
    return seeds


load_binary = binary_seeds()
if load_binary is not None:
    write("load_binary", load_binary)


# Arrow binary options: bits 0-5 index of the type in fuzz_arrow_binary.cpp's
# table, bit 6 an array column, bit 7 numeric(12,2) rather than (38,10). The
# same send-function values as above, for the types the table has.
ARROW_OIDS = [16, 17, 20, 21, 23, 26, 700, 701, 1082, 1083, 1114, 1184, 1186, 1700, 2950, 1700,
              18, 19, 25, 114, 3802, 869, 650, 1266]


def arrow_binary_seeds():
    import _pg

    try:
        cnx = _pg.connect()
    except _pg.InternalError:
        print("no server: the seeds of arrow_binary are left as they are", file=sys.stderr)
        return None
    seeds = []
    try:
        for expression in BINARY_VALUES:
            (oid, elem, send), = _pg.typed_query(
                cnx,
                "select t.oid::int8, t.typelem::int8, t.typsend::text from pg_type t"
                f" where t.oid = pg_typeof({expression})",
            ).fetch()
            scalar = elem or oid
            if scalar not in ARROW_OIDS:
                continue
            (data,), = _pg.typed_query(cnx, f"select {send}({expression})").fetch()
            flags = 64 if elem else 0
            for index in {ARROW_OIDS.index(scalar), len(ARROW_OIDS) - 1 - ARROW_OIDS[::-1].index(scalar)}:
                seeds += [bytes([index | flags]) + data, bytes([index | flags | 128]) + data]
    finally:
        cnx.close()
    return seeds


arrow_binary = arrow_binary_seeds()
if arrow_binary is not None:
    write("arrow_binary", arrow_binary)
