"""Typed adaptation through raza: every listed type both ways, the PEP's type objects
and constructors, Json, and the adapter and loader registries."""

import datetime as dt
import decimal
import enum
import ipaddress
import math
import time
import uuid
import zoneinfo

import pytest

import raza

D = decimal.Decimal
UTC = dt.timezone.utc

ROUND_TRIPS = [
    (None, "int4"),
    (True, "bool"),
    (False, "bool"),
    (2**62, "int8"),
    (D(-(2**80)), "numeric"),
    (32767, "int2"),
    (1.25, "float8"),
    (0.5, "float4"),
    (float("inf"), "float8"),
    (float("-inf"), "float8"),
    (D("123.4500"), "numeric"),
    (D("-Infinity"), "numeric"),
    ("héllo 'q' \\ \t", "text"),
    ("abc", "varchar"),
    ("x  ", "bpchar"),
    ("nm", "name"),
    (b"\x00\x01\xff", "bytea"),
    (dt.date(2024, 2, 29), "date"),
    (dt.time(13, 14, 15, 123456), "time"),
    (dt.time(1, 2, 3, tzinfo=dt.timezone(dt.timedelta(hours=5, minutes=30))), "timetz"),
    (dt.datetime(2024, 1, 2, 3, 4, 5, 6), "timestamp"),
    (dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=UTC), "timestamptz"),
    (dt.timedelta(days=-3, seconds=7, microseconds=9), "interval"),
    (uuid.UUID("12345678-1234-5678-1234-567812345678"), "uuid"),
    ({"a": [1, 2.5, None, "s"]}, "jsonb"),
    (raza.Json([1, "x"]), "json"),
    (ipaddress.ip_address("192.168.0.1"), "inet"),
    (ipaddress.ip_address("::1"), "inet"),
    (ipaddress.ip_interface("10.1.2.3/8"), "inet"),
    (ipaddress.ip_network("10.0.0.0/8"), "cidr"),
    ([[1, 2], [3, None]], "int4[]"),
    (["a", None, 'q"uote', "b,c", ""], "text[]"),
    ([D("1.5"), D("NaN")], "numeric[]"),
    ([dt.date(2020, 1, 1)], "date[]"),
    ([True, False], "bool[]"),
    ([b"\x00", b"ab"], "bytea[]"),
    ([uuid.UUID(int=1)], "uuid[]"),
    ([1.5, None, float("inf")], "float8[]"),
    ([dt.time(1, 2)], "time[]"),
    ([dt.datetime(2024, 1, 1, tzinfo=UTC)], "timestamptz[]"),
    ([dt.timedelta(days=1, microseconds=5)], "interval[]"),
    ([ipaddress.ip_address("1.2.3.4"), None], "inet[]"),
    ([ipaddress.ip_network("10.0.0.0/8")], "cidr[]"),
    ([{"a": 1}, None], "jsonb[]"),
    ([], "int4[]"),
]


def same(a, b):
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    if isinstance(a, D) and a.is_nan():
        return b.is_nan()
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b and type(a) is type(b)


@pytest.mark.parametrize("value, pgtype", ROUND_TRIPS, ids=[f"{t}-{i}" for i, (_, t) in enumerate(ROUND_TRIPS)])
def test_round_trip(aconn, value, pgtype):
    aconn.execute("set timezone to 'UTC'")
    got = aconn.execute(f"select %s::{pgtype}", (value,)).fetchone()[0]
    if pgtype == "json" or pgtype == "jsonb":
        assert got == (value.obj if isinstance(value, raza.Json) else value)
    else:
        assert same(value, got), (value, got)


class Colour(enum.IntEnum):
    RED = 7


@pytest.mark.parametrize("sent, pgtype, back", [
    (bytearray(b"\x00a"), "bytea", b"\x00a"),
    (memoryview(b"\xffz"), "bytea", b"\xffz"),
    (Colour.RED, "int4", 7),
    (ipaddress.ip_network("2001:db8::/32"), "cidr", ipaddress.ip_network("2001:db8::/32")),
    (dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=dt.timezone(dt.timedelta(hours=-3))), "timestamptz",
     dt.datetime(2024, 1, 2, 6, 4, 5, tzinfo=UTC)),
    (float("nan"), "float8", None),
    (D("NaN"), "numeric", None),
    (2**64, "numeric", D(2**64)),
])
def test_values_read_back_as_their_nearest_type(aconn, sent, pgtype, back):
    aconn.execute("set timezone to 'UTC'")
    got = aconn.execute(f"select %s::{pgtype}", (sent,)).fetchone()[0]
    if back is None:
        assert got != got or got.is_nan()
    else:
        assert got == back and type(got) is type(back)


def test_values_without_casts_carry_their_types(aconn):
    row = aconn.execute("select %s, %s, %s, %s, %s, %s, %s, %s, %s",
                        (1, 1.5, D("2.5"), True, b"b", dt.date(2024, 1, 1), [1, 2],
                         raza.Json({"k": 1}), float("nan"))).fetchone()
    assert row[:8] == (1, 1.5, D("2.5"), True, b"b", dt.date(2024, 1, 1), [1, 2], {"k": 1})
    assert math.isnan(row[8])
    types = [c.type_code for c in aconn.cursor().execute(
        "select pg_typeof(%s)::text, pg_typeof(%s)::text, pg_typeof(%s)::text",
        (1, dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 1, tzinfo=UTC))).description]
    assert types == [25, 25, 25]


@pytest.mark.parametrize("sql, params, expected", [
    ("select substr('hello', %s), round(1.2345, %s), left('abc', %s), repeat('x', %s)", (2, 2, 2, 3),
     ("ello", D("1.23"), "ab", "xxx")),
    ("select make_date(%s, %s, %s) + %s", (2024, 2, 28, 2), (dt.date(2024, 3, 1),)),
    ("select pg_terminate_backend(%s)", (2**31 - 1,), (False,)),  # no such backend: a warning only
    ("select %s * %s, %s * %s", (2**40, 2**10, 2**31, 2), (2**50, 2**32)),
    ("select %s + %s", (2**31 - 1, 2**31), (2**32 - 1,)),
    ("select %s * 1.5, %s / %s", (3, 7, 2), (D("4.5"), 3)),
    ("select count(*) from (values (1::int2), (2::int2)) v(x) where x in (%s, %s)", (1, 2**40), (1,)),
    ("select %s::int8[] && %s, %s::int4[] @> %s", ([1, 2], [2, 2**40], [1, 2], [2]), (True, True)),
])
def test_ints_are_sent_as_the_type_of_their_literal(aconn, sql, params, expected):
    """int4 when the value fits, then int8, then numeric: an int4 argument takes the
    value, and a larger type takes a smaller one where the operator asks for it."""
    assert aconn.execute(sql, params).fetchone() == expected


def test_int4_arithmetic_overflows_as_the_literal_would(aconn):
    with pytest.raises(raza.DataError, match="integer out of range"):
        aconn.execute("select %s * %s", (100000, 100000))
    assert aconn.execute("select %s::int8 * %s", (100000, 100000)).fetchone() == (10**10,)


def test_timestamptz_is_aware_in_the_session_time_zone(aconn):
    aconn.execute("set timezone to 'Europe/Paris'")
    got = aconn.execute("select timestamptz '2024-07-01 12:00:00+00'").fetchone()[0]
    assert got.tzinfo == zoneinfo.ZoneInfo("Europe/Paris") and got.hour == 14
    assert got == dt.datetime(2024, 7, 1, 12, tzinfo=UTC)


@pytest.mark.parametrize("sql", ["select 'infinity'::date as d", "select '10000-01-01'::timestamp as d",
                                 "select '0044-03-15 BC'::date as d"])
def test_values_python_cannot_hold_raise_data_error(aconn, sql):
    cur = aconn.execute(sql)
    with pytest.raises(raza.DataError, match="'d'"):
        cur.fetchone()


def test_type_objects_and_constructors():
    assert raza.NUMBER == 23 and 23 == raza.NUMBER and raza.NUMBER != 25
    assert raza.STRING == 1043 and raza.BINARY == 17 and raza.DATETIME == 1184 and raza.ROWID == 26
    assert len({raza.STRING, raza.NUMBER}) == 2
    assert raza.Date(2024, 1, 2) == dt.date(2024, 1, 2)
    assert raza.Time(1, 2, 3) == dt.time(1, 2, 3)
    assert raza.Timestamp(2024, 1, 2, 3, 4, 5) == dt.datetime(2024, 1, 2, 3, 4, 5)
    ticks = time.mktime((2024, 5, 6, 7, 8, 9, 0, 0, -1))
    assert raza.DateFromTicks(ticks) == dt.date(2024, 5, 6)
    assert raza.TimeFromTicks(ticks) == dt.time(7, 8, 9)
    assert raza.TimestampFromTicks(ticks) == dt.datetime(2024, 5, 6, 7, 8, 9)
    assert raza.Binary(b"x") == b"x"


@pytest.mark.parametrize("value", ["a\0b", D("sNaN")])
def test_values_the_server_cannot_take_are_data_errors(conn, value):
    with pytest.raises(raza.DataError):
        conn.execute("select %s", (value,))
    with pytest.raises(raza.DataError):
        conn.cursor().executemany("select %s", [(1,), (value,)])
    assert conn.transaction_status == raza.connection.TRANS_IDLE  # the BEGIN is taken back


def test_json_wrapper_with_its_own_dumps(aconn):
    got = aconn.execute("select %s", (raza.Json({"a": 1}, dumps=lambda o: '{"b": 2}'),)).fetchone()[0]
    assert got == {"b": 2}


class Point:
    def __init__(self, x, y):
        self.x, self.y = x, y


@pytest.fixture
def clean_registry():
    yield
    raza.adapt.global_map.adapters.clear()
    raza.adapt.global_map.loaders.clear()
    raza.adapt._generation[0] += 1


def test_adapters_global_and_per_connection(clean_registry):
    raza.register_adapter(Point, lambda p: f"({p.x},{p.y})")
    with raza.connect(autocommit=True) as a, raza.connect(autocommit=True) as b:
        assert a.execute("select %s::point::text", (Point(1, 2),)).fetchone() == ("(1,2)",)
        b.register_adapter(Point, lambda p: f"({p.y},{p.x})")
        assert b.execute("select %s::point::text", (Point(1, 2),)).fetchone() == ("(2,1)",)
        assert a.execute("select %s::point::text", (Point(1, 2),)).fetchone() == ("(1,2)",)


def test_adapter_that_raises_sends_nothing(conn):
    conn.register_adapter(Point, lambda p: 1 / 0)
    with pytest.raises(raza.ProgrammingError, match="ZeroDivisionError") as e:
        conn.execute("select %s", (Point(0, 0),))
    assert isinstance(e.value.__cause__, ZeroDivisionError)
    assert conn.transaction_status == raza.connection.TRANS_IDLE
    with pytest.raises(raza.ProgrammingError, match="cannot adapt"):
        conn.cursor().executemany("select %s", [(1,), (object(),)])
    assert conn.transaction_status == raza.connection.TRANS_IDLE
    assert conn.execute("select 1").fetchone() == (1,)


def test_loaders_by_name_and_oid_with_precedence(clean_registry):
    raza.register_loader("int4", lambda text: f"global {text}")
    raza.register_loader("no_such_type_here", str)  # left out where the type does not exist
    with raza.connect(autocommit=True) as a, raza.connect(autocommit=True) as b:
        assert a.execute("select 7::int4, array[1, 2]::int4[]").fetchone() == ("global 7", ["global 1", "global 2"])
        b.register_loader(23, lambda text: int(text) * 2)
        b.register_loader("text", str.upper)
        assert b.execute("select 7::int4, 'x'::text").fetchone() == (14, "X")
        with pytest.raises(raza.ProgrammingError, match="unknown type name"):
            b.register_loader("no_such_type", str)
        b.register_loader(23, None)
        assert b.execute("select 7::int4").fetchone() == ("global 7",)
    with pytest.raises(TypeError):
        raza.register_loader(1.5, str)
    with pytest.raises(TypeError):
        raza.register_adapter("int", str)


def test_global_loader_registered_while_a_transaction_is_failed(clean_registry, conn):
    conn.execute("select 1")
    with pytest.raises(raza.DataError):
        conn.execute("select 1/0")
    raza.register_loader("int2", lambda text: f"small {text}")
    # The name cannot be looked up in the failed transaction; the ROLLBACK still runs,
    # and the loader is in force for the statements after it.
    conn.execute("rollback")
    assert conn.transaction_status == raza.connection.TRANS_IDLE
    assert conn.execute("select 3::int2").fetchone() == ("small 3",)


class Mood(enum.Enum):
    SAD = 1
    HAPPY = "h"


class Tint(str, enum.Enum):
    RED = "r"


class Level(enum.StrEnum):
    HIGH = "hi"


class Size(enum.IntEnum):
    BIG = 2**40  # int8


class Perm(enum.IntFlag):
    R = 4
    W = 2


@pytest.mark.parametrize("value, back, literal", [
    (Mood.SAD, "SAD", "'SAD'"),  # a plain Enum by its name
    (Mood.HAPPY, "HAPPY", "'HAPPY'"),
    (Tint.RED, "r", "'r'"),  # an enum with a value type by its value
    (Level.HIGH, "hi", "'hi'"),
    (Size.BIG, 2**40, str(2**40)),
    (Perm.R | Perm.W, 6, "6"),
])
def test_enum_members_are_sent_as_psycopg_sends_them(aconn, value, back, literal):
    assert aconn.execute("select %s", (value,)).fetchone() == (back,)
    assert raza.sql.Literal(value).as_string(aconn) == literal


def test_plain_enums_fill_enum_columns_and_arrays(aconn):
    aconn.execute("drop type if exists raza_mood cascade")
    aconn.execute("create type raza_mood as enum ('SAD', 'HAPPY')")
    try:
        aconn.execute("create temp table moods (m raza_mood, ms raza_mood[])")
        # A list goes as text[], as a list of str does: the array column wants a cast.
        aconn.execute("insert into moods values (%s, %s::raza_mood[])", (Mood.HAPPY, [Mood.SAD, Mood.HAPPY]))
        with aconn.cursor().copy("copy moods from stdin") as cp:
            cp.write_row((Mood.SAD, [Mood.HAPPY]))
        assert aconn.execute("select m::text, ms::text from moods").fetchall() == [
            ("HAPPY", "{SAD,HAPPY}"), ("SAD", "{HAPPY}")]
        assert aconn.execute("select count(*) from moods where m = %s", (Mood.SAD,)).fetchone() == (1,)
    finally:
        aconn.execute("drop type raza_mood cascade")


def test_an_adapter_for_an_enum_wins_over_the_name(clean_registry, conn):
    conn.register_adapter(Mood, lambda m: m.value if isinstance(m.value, int) else -1)
    assert conn.execute("select %s, %s", (Mood.SAD, Mood.HAPPY)).fetchone() == (1, -1)
    conn.register_adapter(enum.Enum, lambda m: "base")
    conn.register_adapter(Mood, None)
    assert conn.execute("select %s, %s", (Mood.SAD, Tint.RED)).fetchone() == ("base", "base")
