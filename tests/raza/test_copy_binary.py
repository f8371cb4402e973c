"""Binary COPY through cursor.copy(), sync and asyncio: rows written and read by
the types of set_types(), checked against what the text COPY stores for the same
values, and the refusals that end the COPY with nothing stored."""

import datetime as dt
import ipaddress
import math
import random
import threading
import uuid
from decimal import Decimal

import pytest

import _pg
import raza
import raza.errors
from raza._copy_binary import is_binary
from raza.copy import ROWS_PER_CHUNK

UTC = dt.timezone.utc
IST = dt.timezone(dt.timedelta(hours=5, minutes=30))
WEST = dt.timezone(-dt.timedelta(hours=3, minutes=15, seconds=10))

# (column type, values): each value is written once through binary COPY and once
# through text COPY; both must store the same thing. None is added to each.
CASES = [
    ("bool", [True, False]),
    ("int2", [-32768, 32767, 0]),
    ("int4", [-(2**31), 2**31 - 1, 7]),
    ("int8", [-(2**63), 2**63 - 1]),
    ("oid", [0, 4294967295]),
    ("float4", [1.5, -0.0, 3.4e38, 3.4028235e38, 3.40282356e38, 1e-45, math.inf, -math.inf, 7, 0.1]),
    ("float8", [0.1, 1.7976931348623157e308, 5e-324, -math.inf, 2**53 + 1, Decimal("2.5"), Decimal("-0"),
                Decimal("-Infinity"), Decimal("NaN")]),
    ("numeric", [Decimal("0"), Decimal("-12.3400"), Decimal("1E+20"), Decimal("1E-20"), Decimal("0.00000"),
                 Decimal("123456789012345678901234567890.123456789"), Decimal("-0.0001"), Decimal("9999.9999"),
                 Decimal("10000"), Decimal("NaN"), Decimal("Infinity"), Decimal("-Infinity"),
                 10**40, -5, 1.25, 1e-7, math.nan]),
    ("numeric(12,2)", [Decimal("1234567890.12"), Decimal("0.5"), Decimal("-3")]),
    ("text", ["", "héllo", "tab\t new\nline \\ back", "€ 😀 ÿ"]),
    ("varchar(5)", ["abc", "ééééé"]),
    ("bpchar(4)", ["ab", "abcd"]),
    ("name", ["pg_class", "x" * 63]),
    ("bytea", [b"", b"\x00\xff\\", bytearray(b"abc"), memoryview(b"xyz")[::2]]),
    ("json", [{"a": [1, None, "é"]}, [1, 2.5], '{"raw": "text"}', raza.Json(3)]),
    ("jsonb", [{"k": {"n": True}}, [], '"s"', raza.Json({"w": 1})]),
    ("uuid", [uuid.UUID(int=0), uuid.UUID("12345678-1234-5678-1234-567812345678"), uuid.UUID(int=2**128 - 1)]),
    ("date", [dt.date.min, dt.date.max, dt.date(2000, 1, 1), dt.date(1999, 12, 31), dt.date(2024, 2, 29),
              dt.datetime(2020, 5, 6, 23, 59)]),
    ("time", [dt.time.min, dt.time.max, dt.time(12, 30, 1, 5), dt.time(8, 0, tzinfo=IST)]),
    ("timetz", [dt.time(12, 0, tzinfo=IST), dt.time(0, 0, tzinfo=UTC), dt.time(23, 59, 59, 999999, tzinfo=WEST)]),
    ("timestamp", [dt.datetime.min, dt.datetime.max, dt.datetime(2000, 1, 1), dt.datetime(1969, 7, 20, 20, 17, 40, 123456),
                   dt.datetime(2020, 1, 1, 12, tzinfo=IST), dt.date(2021, 3, 4)]),
    ("timestamptz", [dt.datetime(2000, 1, 1, tzinfo=UTC), dt.datetime(2024, 6, 1, 12, 30, tzinfo=IST),
                     dt.datetime(1900, 3, 1, 1, 2, 3, tzinfo=WEST), dt.datetime(9999, 12, 31, 20, tzinfo=UTC),
                     dt.datetime(2024, 7, 1, 12, 0), dt.datetime(2024, 1, 1, 12, 0)]),
    ("interval", [dt.timedelta(0), dt.timedelta(days=-1, seconds=5), dt.timedelta(days=999999999, seconds=86399,
                  microseconds=999999), dt.timedelta(microseconds=-1)]),
    ("inet", [ipaddress.IPv4Address("192.168.0.1"), ipaddress.IPv6Address("::1"),
              ipaddress.IPv4Interface("10.1.2.3/8"), ipaddress.IPv6Interface("2001:db8::5/64"),
              ipaddress.IPv4Network("10.0.0.0/8")]),
    ("cidr", [ipaddress.IPv4Network("10.0.0.0/8"), ipaddress.IPv6Network("2001:db8::/32"),
              ipaddress.IPv4Address("1.2.3.4")]),
    ("int4[]", [[1, None, 3], [], [[1, 2], [3, 4]], [[[None]]], [[[[[[1]]]]]]]),
    ("int8[]", [[2**62, None]]),
    ("text[]", [["a", None, 'b,c"}\\', ""], [["x", "é"], ["y", None]], ["NULL"]]),
    ("numeric[]", [[Decimal("1.50"), None, Decimal("NaN")]]),
    ("float8[]", [[1.5, -math.inf, None]]),
    ("bool[]", [[True, None, False]]),
    ("bytea[]", [[b"\x00", None, b""]]),
    ("date[]", [[dt.date(2020, 1, 1), None]]),
    ("timestamptz[]", [[dt.datetime(2020, 1, 1, tzinfo=IST), None]]),
    ("uuid[]", [[uuid.UUID(int=5), None]]),
    ("jsonb[]", [[{"a": 1}, None, {"b": [2]}]]),
    ("interval[]", [[dt.timedelta(hours=1), None]]),
    ("inet[]", [[ipaddress.IPv4Address("1.1.1.1"), None]]),
    ("varchar[]", [["v", None]]),
]


def same(a, b):
    """Equal values, NaN equal to NaN at any depth."""
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, (float, Decimal)) and isinstance(b, (float, Decimal)) and a != a and b != b:
        return True
    return type(a) is type(b) and a == b


@pytest.fixture
def zoned(aconn):
    # A zone with summer time, so that naive values are read at their own offset.
    aconn.execute("set timezone to 'Europe/Paris'")
    return aconn


@pytest.mark.parametrize("sqltype, values", CASES, ids=[c[0] for c in CASES])
def test_binary_write_stores_what_text_copy_stores_and_reads_back(zoned, sqltype, values):
    values = values + [None]
    zoned.execute(f"create temp table cb (k int, v {sqltype})")
    cur = zoned.cursor()
    with cur.copy("copy cb (k, v) from stdin (format binary)") as cp:
        cp.set_types(["int4", sqltype])
        for k, v in enumerate(values):
            cp.write_row((k, v))
    assert cur.rowcount == len(values)
    with cur.copy("copy cb (k, v) from stdin") as cp:
        for k, v in enumerate(values):
            # The text path writes a list as an array; json takes it as json.
            if sqltype in ("json", "jsonb") and isinstance(v, list):
                v = raza.Json(v)
            cp.write_row((k + 1000, v))
    differ = cur.execute(
        "select b.k, b.v::text, t.v::text from cb b join cb t on t.k = b.k + 1000 "
        "where b.k < 1000 and b.v::text is distinct from t.v::text").fetchall()
    assert differ == []
    queried = cur.execute("select v from cb where k < 1000 order by k").fetchall()
    with cur.copy("copy (select v from cb where k < 1000 order by k) to stdout (format binary)") as cp:
        cp.set_types([sqltype])
        copied = list(cp.rows())
    assert len(copied) == len(values)
    assert all(same(a[0], b[0]) for a, b in zip(copied, queried)), (copied, queried)
    assert cur.rowcount == len(values)


def random_numbers(n, seed):
    """Decimals of every shape: 1 to 60 digits, exponents from -40 to 40, both signs,
    and ints and floats around them."""
    rng = random.Random(seed)
    values = []
    for _ in range(n):
        digits = "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 60)))
        values.append(Decimal(f"{rng.choice('+-')}{digits}E{rng.randint(-40, 40)}"))
    values += [rng.randint(-(10**30), 10**30) for _ in range(n // 10)]
    values += [rng.uniform(-1e6, 1e6) * 10.0 ** rng.randint(-20, 20) for _ in range(n // 10)]
    return values


def test_numeric_values_of_every_shape_match_the_text_path(aconn):
    values = random_numbers(3000, 7)
    aconn.execute("create temp table cb (k int, b numeric, t numeric)")
    cur = aconn.cursor()
    with cur.copy("copy cb (k, b) from stdin (format binary)") as cp:
        cp.set_types(["int4", "numeric"])
        cp.write_rows(list(enumerate(values)))
    assert cur.rowcount == len(values)
    with cur.copy("copy cb (k, t) from stdin") as cp:
        cp.write_rows([(k + len(values), v) for k, v in enumerate(values)])
    differ = cur.execute(
        "select b.k, b.b::text, t.t::text from cb b join cb t on t.k = b.k + %s "
        "where b.k < %s and b.b::text is distinct from t.t::text limit 5", [len(values), len(values)]).fetchall()
    assert differ == []


def test_many_rows_in_chunks_with_write_rows_and_raw_read(aconn):
    aconn.execute("create temp table cb (i int4, t text, n numeric(12,2))")
    n = 2 * ROWS_PER_CHUNK + 5
    rows = [(i, f"r{i}", Decimal(i) / 4) for i in range(n)]
    cur = aconn.cursor()
    with cur.copy("copy cb from stdin (format binary)") as cp:
        cp.set_types(["int4", "text", "numeric"])
        for r in rows[:ROWS_PER_CHUNK + 3]:
            cp.write_row(r)
        cp.write_rows(iter(rows[ROWS_PER_CHUNK + 3:]))
    assert cur.rowcount == n
    with cur.copy("copy (select * from cb order by i) to stdout (format binary)") as cp:
        cp.set_types([23, 25, 1700])
        assert cp.read_row() == rows[0]
        assert list(cp.rows()) == rows[1:]
        assert cp.read_row() is None
    # read() gives the raw data, which write() sends back as it is, types or none.
    with cur.copy("copy (select * from cb order by i limit 3) to stdout (format binary)") as cp:
        raw = b"".join(cp)
    assert raw.startswith(b"PGCOPY\n\xff\r\n\x00") and raw.endswith(b"\xff\xff")
    with cur.copy("copy cb from stdin (format binary)") as cp:
        cp.write(raw[:10])
        cp.write(memoryview(raw)[10:])
    assert aconn.execute("select count(*), sum(i) from cb").fetchone() == (n + 3, sum(range(n)) + 3)


@pytest.mark.parametrize("statement", [
    "copy cb from stdin (format binary)",
    "COPY cb FROM STDIN (FORMAT BINARY)",
    "copy cb from stdin with (format 'binary', freeze false)",
    "copy cb from stdin with (format 'binary') -- a 'comment",
    "copy cb from /* it's */ stdin (format binary)",
    'copy cb from stdin (format "binary")',
    "copy cb from stdin binary",
    "copy cb from stdin with binary",
    "copy binary cb from stdin",
    b"copy cb from stdin (format binary)",
])
def test_binary_format_is_found_in_the_statement(aconn, statement):
    assert is_binary(statement)
    aconn.execute("create temp table cb (i int)")
    with aconn.cursor().copy(statement) as cp:
        cp.set_types(["int4"])
        cp.write_row([5])
    assert aconn.execute("select i from cb").fetchall() == [(5,)]


@pytest.mark.parametrize("statement", [
    "copy cb from stdin",
    "copy cb from stdin (format csv)",
    "copy binary_log from stdin (format text)",
    "copy cb (binary) from stdin",
    "copy (select 'x (format binary)') to stdout",
    "copy (select E'\\' format binary') to stdout",
    "copy (select $q$ to stdout binary $q$) to stdout -- format binary",
    "copy /* format binary */ cb from stdin",
    "copy cb from stdin (format 'BINARY')",
])
def test_text_statements_are_not_binary(statement):
    assert not is_binary(statement)


@pytest.mark.parametrize("types", [
    ["integer", "character varying(10)", "numeric(12, 2)", "_int4", "double precision",
     "timestamp with time zone", "pg_catalog.bool"],
    ["int4", "varchar", "numeric", "int4[]", "float8", "timestamptz", "boolean"],
    [23, 1043, 1700, 1007, 701, 1184, 16],
])
def test_set_types_by_names_aliases_and_oids(aconn, types):
    aconn.execute("create temp table cb (a int, b varchar(10), c numeric(12,2), d int[], e float8, "
                  "f timestamptz, g bool)")
    row = (1, "v", Decimal("2.50"), [1, None], 0.5, dt.datetime(2020, 1, 1, tzinfo=UTC), True)
    cur = aconn.cursor()
    with cur.copy("copy cb from stdin (format binary)") as cp:
        cp.set_types(types)
        cp.write_row(row)
    with cur.copy("copy cb to stdout (format binary)") as cp:
        cp.set_types(types)
        assert list(cp.rows()) == [row]


def failing_copy(conn, setup, body):
    """Runs `body(copy)` in a binary COPY into a fresh table cb (i int, v <setup>);
    the block must fail and leave the table empty and the connection usable."""
    conn.execute(f"create temp table cb (i int, v {setup})")
    with pytest.raises(raza.Error) as info:
        with conn.cursor().copy("copy cb from stdin (format binary)") as cp:
            body(cp)
    assert conn.execute("select count(*) from cb").fetchone() == (0,)
    assert conn.execute("select 1").fetchone() == (1,)
    return info.value


BAD_VALUES = [
    ("int2", 40000, raza.DataError, "out of range"),
    ("int4", 2**31, raza.DataError, "out of range"),
    ("int8", -(2**63) - 1, raza.DataError, "out of range"),
    ("oid", -1, raza.DataError, "out of range"),
    ("int4", "12", raza.ProgrammingError, "type 'str'"),
    ("int4", 1.0, raza.ProgrammingError, "type 'float'"),
    ("int8", math.nan, raza.ProgrammingError, "type 'float'"),
    ("int4", True, raza.ProgrammingError, "type 'bool'"),
    ("float4", 1e39, raza.DataError, "out of range"),
    ("float4", 3.4028236e38, raza.DataError, "out of range"),
    ("float4", -1e-46, raza.DataError, "out of range"),
    ("float8", 10**400, raza.DataError, "out of range"),
    ("float8", Decimal("1E+400"), raza.DataError, "out of range"),
    ("float8", Decimal("-1E-400"), raza.DataError, "out of range"),
    ("float8", "1.5", raza.ProgrammingError, "type 'str'"),
    ("numeric", Decimal("sNaN"), raza.DataError, "signalling NaN"),
    ("numeric", Decimal("1E+200000"), raza.DataError, "out of range"),
    ("numeric", "1.5", raza.ProgrammingError, "type 'str'"),
    ("bool", 1, raza.ProgrammingError, "type 'int'"),
    ("text", b"x", raza.ProgrammingError, "type 'bytes'"),
    ("text", "a\0b", raza.DataError, "NUL"),
    ("bytea", "x", raza.ProgrammingError, "type 'str'"),
    ("uuid", "12345678-1234-5678-1234-567812345678", raza.ProgrammingError, "type 'str'"),
    ("date", "2020-01-01", raza.ProgrammingError, "type 'str'"),
    ("timetz", dt.time(12, 0), raza.DataError, "UTC offset"),
    ("timestamptz", dt.date(2020, 1, 1), raza.ProgrammingError, "type 'date'"),
    ("jsonb", {1j}, raza.ProgrammingError, "TypeError"),
    ("inet", "1.2.3.4", raza.ProgrammingError, "type 'str'"),
    ("int4[]", [[1, 2], [3]], raza.DataError, "one length"),
    ("int4[]", [[1], 2], raza.DataError, "one depth"),
    ("int4[]", [1, [2]], raza.DataError, "one depth"),
    ("int4[]", [[1], []], raza.DataError, "one length"),
    ("int4[]", [[], []], raza.DataError, "empty list inside"),
    ("int4[]", [[[[[[[1]]]]]]], raza.DataError, "at most 6"),
    ("int4[]", (1, 2), raza.ProgrammingError, "type 'tuple'"),
    ("int4[]", [1, "2"], raza.ProgrammingError, "type 'str'"),
    ("int2[]", [1, 2**20], raza.DataError, "out of range"),
]


@pytest.mark.parametrize("sqltype, value, cls, words", BAD_VALUES, ids=[f"{b[0]}-{b[1]!r}"[:40] for b in BAD_VALUES])
def test_a_value_that_does_not_fit_fails_the_copy(aconn, sqltype, value, cls, words):
    def body(cp):
        cp.set_types(["int4", sqltype])
        cp.write_row((1, None))
        cp.write_row((2, value))

    error = failing_copy(aconn, sqltype, body)
    assert type(error) is cls
    assert "column 2 (" in str(error) and words in str(error)


@pytest.mark.parametrize("method", ["write_row", "write_rows"])
def test_a_bad_row_after_rows_were_sent_stores_nothing(aconn, method):
    rows = [(i, i) for i in range(3 * ROWS_PER_CHUNK)] + [(0, "bad")]

    def body(cp):
        cp.set_types(["int4", "int4"])
        if method == "write_rows":
            cp.write_rows(rows)
        else:
            for r in rows:
                cp.write_row(r)

    error = failing_copy(aconn, "int4", body)
    assert isinstance(error, raza.ProgrammingError)
    assert str(error) == f"row {3 * ROWS_PER_CHUNK + 1}, column 2 (int4): cannot write a value of type 'str'"


def test_failure_inside_a_transaction_fails_it_and_rollback_recovers(conn):
    conn.execute("create temp table cb (i int, v int2)")
    conn.commit()
    conn.execute("insert into cb values (0, 0)")
    with pytest.raises(raza.DataError):
        with conn.cursor().copy("copy cb from stdin (format binary)") as cp:
            cp.set_types(["int4", "int2"])
            cp.write_row((1, 2**16))
    with pytest.raises(raza.errors.InFailedSqlTransaction):
        conn.execute("select 1")
    conn.rollback()
    assert conn.execute("select count(*) from cb").fetchone() == (0,)


@pytest.mark.parametrize("body, words", [
    (lambda cp: cp.write_row((1, 2)), "set_types() is needed"),
    (lambda cp: (cp.set_types(["int4", "nosuchtype"]), cp.write_row((1, 2))), "unknown type name 'nosuchtype'"),
    (lambda cp: cp.set_types(["int4", 1.5]), "type names or OIDs"),
    (lambda cp: cp.set_types("int4"), "not a str"),
    (lambda cp: (cp.set_types(["int4", "point"]), cp.write_row((1, None))), "unknown type name"),
    (lambda cp: (cp.set_types([23, 600]), cp.write_row((1, None))), "no binary COPY writer"),
    (lambda cp: (cp.set_types(["int4", "int4"]), cp.write_row((1,))), "1 values, but 2 types"),
    (lambda cp: (cp.set_types(["int4", "int4"]), cp.write_row(5)), "sequences"),
])
def test_missing_or_wrong_types_fail_the_copy(aconn, body, words):
    error = failing_copy(aconn, "int4", body)
    assert words in str(error)


def test_binary_copy_to_needs_types_for_rows_but_not_for_read(aconn):
    aconn.execute("create temp table cb (i int)")
    aconn.execute("insert into cb values (1)")
    cur = aconn.cursor()
    with pytest.raises(raza.ProgrammingError, match="set_types"):
        with cur.copy("copy cb to stdout (format binary)") as cp:
            next(cp.rows())
    with cur.copy("copy cb to stdout (format binary)") as cp:
        assert cp.read().startswith(b"PGCOPY")
    # Wrongly declared types are refused by the loaders, and the COPY ends.
    with pytest.raises(raza.DataError):
        with cur.copy("copy cb to stdout (format binary)") as cp:
            cp.set_types(["int4", "int4"])
            list(cp.rows())
    assert aconn.execute("select i from cb").fetchall() == [(1,)]


def test_text_in_a_non_utf8_client_encoding(aconn):
    aconn.execute("set client_encoding to 'LATIN1'")
    aconn.execute("create temp table cb (i int, t text, a text[])")
    cur = aconn.cursor()
    with cur.copy("copy cb from stdin (format binary)") as cp:
        cp.set_types(["int4", "text", "text[]"])
        cp.write_row((1, "café ÿ", ["é", None]))
    assert aconn.execute("select t, a, octet_length(convert_to(t, 'UTF8')) from cb").fetchone() == (
        "café ÿ", ["é", None], 8)
    with cur.copy("copy cb to stdout (format binary)") as cp:
        cp.set_types(["int4", "text", "text[]"])
        assert list(cp.rows()) == [(1, "café ÿ", ["é", None])]

    def body(cp):
        cp.set_types(["int4", "text"])
        cp.write_row((1, "€"))

    aconn.execute("drop table cb")
    error = failing_copy(aconn, "text", body)
    assert isinstance(error, raza.DataError) and "client encoding" in str(error)


def test_naive_timestamptz_is_read_in_the_session_zone(aconn):
    aconn.execute("create temp table cb (t timestamptz)")
    for zone in ("America/New_York", "Asia/Kolkata"):
        aconn.execute(f"set timezone to '{zone}'")
        with aconn.cursor().copy("copy cb from stdin (format binary)") as cp:
            cp.set_types(["timestamptz"])
            cp.write_row([dt.datetime(2024, 7, 1, 12, 0)])
    got = aconn.execute("select t::text from cb").fetchall()
    assert got == [("2024-07-01 21:30:00+05:30",), ("2024-07-01 12:00:00+05:30",)]


class Money:
    def __init__(self, cents):
        self.cents = cents


def test_registered_adapters_apply_to_values_and_array_elements(aconn):
    aconn.register_adapter(Money, lambda m: Decimal(m.cents).scaleb(-2))
    aconn.execute("create temp table cb (m numeric, ms numeric[])")
    with aconn.cursor().copy("copy cb from stdin (format binary)") as cp:
        cp.set_types(["numeric", "numeric[]"])
        cp.write_row((Money(150), [Money(1), None]))
    assert aconn.execute("select m::text, ms::text from cb").fetchone() == ("1.50", "{0.01,NULL}")


class Shrinking:
    """A json value whose dumping empties the list that holds it."""

    def __init__(self, holder):
        self.holder = holder

    __raza_json__ = True

    @property
    def obj(self):
        self.holder.clear()
        return 1


def shrinking_row():
    row = [1, None]
    row[1] = raza.Json(Shrinking(row))
    return row


def shrinking_array():
    array = [None, None, None]
    array[0] = Shrinking(array)
    return [1, array]


@pytest.mark.parametrize("types, row, cls", [
    ([23, 3802], "shrinking row", raza.ProgrammingError),
    ([23, 3807], "shrinking array", raza.DataError),
])
def test_values_that_change_their_rows_while_written_are_refused(aconn, types, row, cls):
    row = shrinking_row() if row == "shrinking row" else shrinking_array()
    with pytest.raises(cls):
        _pg.copy_format_binary([row], types, aconn._cnx, True)


@pytest.mark.parametrize("args, cls", [
    (([], [23], None, True), TypeError),
    (([], "abc", "cnx", True), TypeError),
    (([], [23.0], "cnx", True), TypeError),
    (([], [2**40], "cnx", True), OverflowError),
    (([], [23] * 1665, "cnx", True), ValueError),
    (([], [23], "cnx", True, 5), TypeError),
    (([], [23], "cnx", True, None, 1.5), TypeError),
    (([], [23], "cnx", True, None, 1, 2), TypeError),
    ((5, [23], "cnx", True), TypeError),
    (([["x"]], [], "cnx", True), raza.ProgrammingError),
    ((["ab"], [25, 25], "cnx", True), TypeError),
    (("failing rows", [23], "cnx", True), ZeroDivisionError),
    (([[1]], [23], "cnx", "no truth"), ZeroDivisionError),
])
def test_format_binary_refuses_bad_arguments(aconn, args, cls):
    def failing_rows():
        yield [1]
        raise ZeroDivisionError

    class NoTruth:
        def __bool__(self):
            raise ZeroDivisionError

    stand_ins = {"cnx": aconn._cnx, "failing rows": failing_rows(), "no truth": NoTruth()}
    args = tuple(stand_ins.get(a, a) if isinstance(a, str) else a for a in args)
    with pytest.raises(cls):
        _pg.copy_format_binary(*args)


class Closing:
    """A json value whose dumping closes the connection the rows are for."""

    __raza_json__ = True

    def __init__(self, conn):
        self.conn = conn

    @property
    def obj(self):
        self.conn.close()
        return 1


def test_a_callback_that_closes_the_connection_mid_row():
    c = raza.connect()
    cnx = c._cnx
    # The naive timestamptz after it needs the session zone from the closed connection.
    with pytest.raises(TypeError, match="not valid"):
        _pg.copy_format_binary([[Closing(c), dt.datetime(2020, 1, 1)]], [3802, 1184], cnx, True)


def test_format_binary_on_a_closed_connection():
    c = raza.connect()
    cnx = c._cnx
    c.close()
    with pytest.raises(TypeError):
        _pg.copy_format_binary([[1]], [23], cnx, True)


def test_formatting_while_another_thread_closes_the_connection():
    c = raza.connect()
    cnx = c._cnx
    rows = [[i, dt.datetime(2020, 1, 1), "x" * 50] for i in range(2000)]
    outcomes = []

    def work():
        for _ in range(50):
            try:
                _pg.copy_format_binary(rows, [23, 1184, 25], cnx, True)
                outcomes.append("formatted")
            except TypeError as e:  # the connection is closed
                outcomes.append(str(e))
                return

    thread = threading.Thread(target=work)
    thread.start()
    c.close()
    thread.join(30)
    assert not thread.is_alive()
    assert outcomes and set(outcomes) <= {"formatted", "Connection is not valid"}


# ---------------------------------------------------------------- asyncio


def test_async_round_trip_and_refusal(arun):
    row = (1, "é", Decimal("-1.25"), [[1, None], [3, 4]], dt.datetime(2020, 1, 1, tzinfo=UTC), b"\x00")
    types = ["int4", "text", "numeric", "int4[]", "timestamptz", "bytea"]

    async def body():
        conn = await raza.AsyncConnection.connect(autocommit=True)
        try:
            await conn.execute("create temp table cb (i int, t text, n numeric, a int[], ts timestamptz, b bytea)")
            cur = conn.cursor()
            async with cur.copy("copy cb from stdin (format binary)") as cp:
                cp.set_types(types)
                for k in range(ROWS_PER_CHUNK + 2):
                    await cp.write_row((k,) + row[1:])
                await cp.write_rows([row])
            assert cur.rowcount == ROWS_PER_CHUNK + 3
            async with cur.copy("copy (select * from cb where i = 1) to stdout (format binary)") as cp:
                cp.set_types(types)
                got = [r async for r in cp.rows()]
                assert await cp.read_row() is None
            assert got == [row, row]
            async with cur.copy("copy (select * from cb order by i) to stdout (format binary)") as cp:
                cp.set_types(types)
                first = await cp.read_row()
                rest = [r async for r in cp.rows()]
            assert first == (0,) + row[1:] and len(rest) == ROWS_PER_CHUNK + 2
            assert [r[0] for r in rest] == [1, 1] + list(range(2, ROWS_PER_CHUNK + 2))
            await conn.execute("delete from cb")

            for bad, cls in [((1, 2, None, None, None, None), raza.ProgrammingError),
                             ((1, "x", None, [[1], [2, 3]], None, None), raza.DataError)]:
                with pytest.raises(cls, match="column"):
                    async with cur.copy("copy cb from stdin (format binary)") as cp:
                        cp.set_types(types)
                        await cp.write_row(row)
                        await cp.write_row(bad)
                assert await (await conn.execute("select count(*) from cb")).fetchone() == (0,)
            with pytest.raises(raza.ProgrammingError, match="set_types"):
                async with cur.copy("copy cb from stdin (format binary)") as cp:
                    await cp.write_row(row)
            with pytest.raises(raza.ProgrammingError, match="set_types"):
                async with cur.copy("copy cb to stdout (format binary)") as cp:
                    await cp.read_row()
            assert await (await conn.execute("select count(*) from cb")).fetchone() == (0,)
        finally:
            await conn.close()

    arun(body)
