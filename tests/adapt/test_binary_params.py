"""Binary parameters (use_binary_params(), raza's connections): the server must
read the same value of the same type as from the text the classic interface
sends, in typed_execute(), typed_executemany() and the non-blocking steps."""

import asyncio
import datetime
import decimal
import enum
import math
import uuid
import zoneinfo

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import _pg
import raza
from raza import _waiting

D = decimal.Decimal
td = datetime.timedelta


def tz(**offset):
    return datetime.timezone(td(**offset))


class Colour(enum.IntEnum):
    RED = 7


class Naive(datetime.tzinfo):
    """A tzinfo that knows no offset: its values are naive."""

    def utcoffset(self, dt):
        return None


class MyUUID(uuid.UUID):
    pass


NY = zoneinfo.ZoneInfo("America/New_York")

VALUES = [
    # ints at the edges of int4 and int8, beyond them numeric
    0, 1, -1, 2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**63 - 1, -2**63, 2**63, -2**63 - 1, 10**30, Colour.RED,
    # floats
    0.0, -0.0, 1.5, -2.5e-300, 1.7976931348623157e308, 5e-324, math.inf, -math.inf, math.nan, 0.1,
    True, False,
    # bytea
    b"", bytes(range(256)), bytearray(b"\x00\\x'"), memoryview(b"abc\x00"),
    # uuid, and a subclass (sent as its text)
    uuid.UUID(int=0), uuid.UUID(int=2**128 - 1), uuid.UUID("12345678-9abc-def0-1234-56789abcdef0"),
    MyUUID("00000000-0000-0000-0000-000000000001"),
    # dates around the epochs, leap days, the ends of Python's range
    datetime.date(1, 1, 1), datetime.date(1999, 12, 31), datetime.date(2000, 1, 1), datetime.date(2000, 2, 29),
    datetime.date(1900, 3, 1), datetime.date(1970, 1, 1), datetime.date(2100, 2, 28), datetime.date(9999, 12, 31),
    # timestamps: naive, aware, offsets with seconds, the largest the server takes
    datetime.datetime(1, 1, 1), datetime.datetime(9999, 12, 31, 23, 59, 59, 999999),
    datetime.datetime(2000, 1, 1), datetime.datetime(1999, 12, 31, 23, 59, 59, 1),
    datetime.datetime(2024, 2, 29, 12, 34, 56, 789),
    datetime.datetime(2000, 1, 1, tzinfo=datetime.timezone.utc),
    datetime.datetime(1, 1, 1, tzinfo=tz(hours=5, minutes=30)),
    datetime.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=tz(hours=-15, minutes=-59, seconds=-59)),
    datetime.datetime(2024, 7, 1, 12, tzinfo=tz(hours=15, minutes=59, seconds=59)),
    datetime.datetime(2024, 7, 1, 12, tzinfo=tz(hours=-3, seconds=-17)),
    datetime.datetime(2024, 11, 3, 1, 30, fold=1, tzinfo=NY),
    datetime.datetime(2024, 11, 3, 1, 30, fold=0, tzinfo=NY),
    datetime.datetime(2024, 1, 1, 8, tzinfo=Naive()),
    # times
    datetime.time(0, 0), datetime.time(23, 59, 59, 999999), datetime.time(12, 0, 0, 1),
    datetime.time(1, 2, 3, tzinfo=tz(hours=-9, minutes=-30)), datetime.time(23, 0, tzinfo=tz(hours=15, minutes=59)),
    datetime.time(4, 5, tzinfo=Naive()),
    # intervals: the seconds stay apart from the days, as in the text
    td(0), td(microseconds=-1), td(days=-1, seconds=86399, microseconds=500000), td(days=3, hours=30),
    td.max, td.min, td(days=-123456, microseconds=999999),
    # numeric: groups of four digits around the point, the scale of the text
    D("0"), D("-0"), D("0.000"), D("-0.00"), D("1.50"), D("-0.0001"), D("10000"), D("9999.9999"),
    D("12345678901234567890.0987654321"), D("0.00001"), D("100000000.00000001"), D("NaN"), D("-NaN"),
    D("1E+3"), D("1.5E-7"), D("Infinity"), D("-Infinity"), D("7" * 1001), D("0." + "3" * 1001),
    # text forms, unchanged
    "text", None, [1, 2**40], ["a", None],
]


@pytest.fixture
def pair(cnx):
    """Two connections, text and binary parameters, in a session time zone
    whose offset has minutes."""
    binary = _pg.connect()
    _pg.use_binary_params(binary, True)
    for c in (cnx, binary):
        c.query("set timezone to 'Asia/Kathmandu'")
    yield cnx, binary
    binary.close()


def outcome(cnx, sql, value):
    """The row, or the error, a statement gives; NaN made comparable."""
    try:
        row = _pg.typed_execute(cnx, sql, (value,)).fetch()[0]
    except _pg.Error as e:
        return type(e), str(e)
    return tuple("NaN" if isinstance(v, (float, D)) and v != v else v for v in row)


@pytest.mark.parametrize("value", VALUES, ids=repr)
def test_binary_and_text_agree(pair, value):
    text, binary = pair
    seen = outcome(text, "select $1::text, pg_typeof($1)::text", value)
    assert outcome(binary, "select $1::text, pg_typeof($1)::text", value) == seen
    assert isinstance(seen[0], str) or value is None
    assert outcome(binary, "select $1", value) == outcome(text, "select $1", value)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(value=st.decimals(allow_nan=False, allow_infinity=False) | st.integers(min_value=-2**80, max_value=2**80)
       | st.floats() | st.datetimes(timezones=st.none() | st.timezones()))
def test_binary_and_text_agree_for_any_number_or_moment(pair, value):
    # Through a typmod too: its rounding and overflow see the same value.
    sql = "select $1::text, pg_typeof($1)::text" + (", $1::numeric(20, 4)::text" if isinstance(value, D) else "")
    assert outcome(pair[1], sql, value) == outcome(pair[0], sql, value)


@pytest.mark.parametrize("value", [
    datetime.datetime(2024, 1, 1, tzinfo=tz(hours=16)),
    datetime.datetime(2024, 1, 1, tzinfo=tz(hours=-23, minutes=-59)),
    datetime.time(1, tzinfo=tz(hours=16)),
    datetime.datetime(2024, 1, 1, tzinfo=tz(minutes=1, microseconds=5)),
    datetime.time(1, tzinfo=tz(microseconds=1)),
    D("sNaN"),
], ids=repr)
def test_values_the_server_refuses_fail_alike(pair, value):
    errors = []
    for c in pair:
        with pytest.raises(_pg.Error) as info:
            _pg.typed_execute(c, "select $1", (value,))
        errors.append((type(info.value), getattr(info.value, "sqlstate", None), str(info.value)))
    assert errors[0] == errors[1]


def test_overload_resolution_and_errors_follow_the_types(pair):
    # int4 picks substr(text, int4); an int8 has no such function.
    for c in pair:
        assert _pg.typed_execute(c, "select substr('abcdef', $1)", (3,)).fetch() == [("cdef",)]
        with pytest.raises(_pg.ProgrammingError) as info:
            _pg.typed_execute(c, "select substr('abcdef', $1)", (2**40,))
        assert info.value.sqlstate == "42883"
        with pytest.raises(_pg.DataError) as info:
            _pg.typed_execute(c, "select $1::int2", (40000,))
        assert info.value.sqlstate == "22003"


MIXED = "create temp table mixed (i int8, n numeric, f float8, b bool, t timestamptz, x bytea, u uuid)"
UTC = datetime.timezone.utc
MIXED_ROWS = [
    (1, 1, 1.5, True, datetime.datetime(2024, 1, 1, tzinfo=UTC), b"\x00", uuid.UUID(int=1)),
    (2**40, 2**40, 2.5, False, datetime.datetime(2024, 1, 2, tzinfo=UTC), b"y", uuid.UUID(int=2)),
    (3, -7, math.nan, True, datetime.datetime(2024, 1, 3, tzinfo=tz(hours=-7)), bytes(range(256)), uuid.UUID(int=3)),
    (-2**31, 2**31 - 1, -0.0, False, datetime.datetime(1, 1, 1, tzinfo=UTC), b"", uuid.UUID(int=4)),
    (None, 2**70, None, None, datetime.datetime(2024, 1, 1), None, None),
    (-5, D("1.25"), math.inf, True, None, bytearray(300), uuid.UUID(int=5)),
    (2**63 - 1, 7, 2.0, False, None, b"z", uuid.UUID(int=6)),
]


def test_executemany_with_types_changing_across_rows(pair):
    # int4 values after int8 ones run on the int8 statement, a NULL on any;
    # other changes of type prepare the statement again.
    contents = []
    for c in pair:
        c.query(MIXED)
        assert _pg.typed_executemany(c, "insert into mixed values ($1, $2, $3, $4, $5, $6, $7)", MIXED_ROWS) == 7
        contents.append(c.query("select i, n::text, f::text, b, t::text, x, u from mixed order by 1, 2").getresult())
    assert contents[0] == contents[1]
    assert len(contents[0]) == 7


def test_an_int4_on_a_statement_prepared_for_int8():
    async def go():
        conn = await raza.AsyncConnection.connect(autocommit=True)
        conn.prepare_threshold = 0
        try:
            got = []
            for value in (2**40, 5, -1, None, 2**31):
                cur = await conn.execute("select %s + 1, pg_typeof(%s)::text", (value, value))
                got.append(await cur.fetchone())
            return got
        finally:
            await conn.close()

    assert asyncio.run(asyncio.wait_for(go(), 30)) == [
        (2**40 + 1, "bigint"), (6, "bigint"), (0, "bigint"), (None, "bigint"), (2**31 + 1, "bigint")]


async def run_through_loop(ex, cnx):
    """Steps `ex` to its end as the asyncio connection does, on the core's `cnx`."""
    sock = _waiting.Socket(cnx.fileno())
    try:
        await _waiting.run(ex, sock)
    finally:
        sock.detach()


async def steps_executemany(cnx, sql, rows):
    ex = _pg.start_executemany(cnx, sql, rows)
    await run_through_loop(ex, cnx)
    return ex.result()


def sync_executemany(cnx, sql, rows):
    return _pg.typed_executemany(cnx, sql, rows)


def async_executemany(cnx, sql, rows):
    return asyncio.run(asyncio.wait_for(steps_executemany(cnx, sql, rows), 60))


@pytest.fixture(params=[sync_executemany, async_executemany], ids=["sync", "steps"])
def executemany(request, cnx):
    _pg.use_binary_params(cnx, True)
    cnx.query("create temp table big (id int4 primary key, payload bytea, at date)")
    return lambda rows: request.param(cnx, "insert into big values ($1, $2, $3)", rows)


@pytest.mark.parametrize("payload", [0, 40, 9000, 200_000])
def test_batches_of_every_size_arrive_whole(cnx, executemany, payload):
    # Small sets fill many pieces of libpq's 8 KiB; large ones exceed a piece alone.
    n = 20 if payload > 8192 else 5000
    day = datetime.date(2024, 1, 1)
    rows = [(i, bytes([i % 256]) * payload, day + td(days=i)) for i in range(n)]
    assert executemany(rows) == n
    got = cnx.query("select count(*), sum(length(payload)),"
                    " sum(case when length(payload) > 0 then get_byte(payload, 0) end), max(at)::text from big"
                    " where payload = decode(repeat(lpad(to_hex(id % 256), 2, '0'), length(payload)), 'hex')"
                    ).getresult()
    assert got == [(n, n * payload, sum(i % 256 for i in range(n)) if payload else None, str(day + td(days=n - 1)))]


@pytest.mark.parametrize("at", [0, 2500, 4999])
def test_an_error_anywhere_in_the_batch_stores_nothing(cnx, executemany, at):
    rows = [(i, b"x" * 30, None) for i in range(5000)]
    rows[at] = (rows[at - 1][0] if at else 1, b"dup", None)
    with pytest.raises(_pg.IntegrityError):
        executemany(rows)
    assert cnx.query("select count(*) from big").getresult() == [(0,)]
    assert executemany([(1, b"", None)]) == 1  # the connection is usable again


def test_raza_connections_send_binary():
    conn = raza.connect(autocommit=True)
    try:
        # raza opts in: its int4 after an int8 goes widened on the int8 statement.
        conn.execute("create temp table w (i int8)")
        with conn.cursor() as cur:
            cur.executemany("insert into w values (%s)", [(2**40,), (1,), (-1,)])
        assert conn.execute("select i from w order by i").fetchall() == [(-1,), (1,), (2**40,)]
    finally:
        conn.close()


@pytest.mark.parametrize("args, error", [
    ((), TypeError),
    ((None, True), TypeError),
    (("cnx",), TypeError),
])
def test_use_binary_params_refuses_bad_arguments(args, error):
    with pytest.raises(error):
        _pg.use_binary_params(*args)


def test_use_binary_params_refuses_a_closed_connection():
    c = _pg.connect()
    c.close()
    with pytest.raises(TypeError):
        _pg.use_binary_params(c, True)


@pytest.mark.parametrize("finish", [True, False], ids=["stepped to its end", "abandoned"])
def test_a_cancelled_executemany_sends_no_more_sets_and_stores_none(cnx, finish):
    # More than the socket takes at once: the first step leaves most sets
    # unsent, and the server waits for them between two statements, where it
    # ignores the cancel request.
    cnx.query("create temp table big (id int4, payload bytea)")
    rows = [(i, bytes(65536)) for i in range(300)]

    async def go():
        ex = _pg.start_executemany(cnx, "insert into big values ($1, $2)", rows)
        assert ex.step() != 0
        ex.cancel()
        await asyncio.sleep(0.3)
        if finish:
            await run_through_loop(ex, cnx)
            with pytest.raises(_pg.Error) as info:
                ex.result()
            assert info.value.sqlstate == "57014"
        # An abandoned one is cleared by the next statement.
        await run_through_loop(_pg.start_clear(cnx), cnx)

    asyncio.run(asyncio.wait_for(go(), 60))
    assert cnx.query("select count(*) from big").getresult() == [(0,)]
