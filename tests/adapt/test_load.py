"""TypedResult: values loaded by type OID, descriptions, slices, user loaders,
and the collector's view of a fetch in progress."""

import datetime as dt
import gc
import ipaddress
import math
import signal
import threading
import time
import uuid
from decimal import Decimal
from zoneinfo import ZoneInfo

import pytest

import _pg

D = dt.date
T = dt.time
TS = dt.datetime
TD = dt.timedelta


def tz(**offset):
    return dt.timezone(dt.timedelta(**offset))


def one(cnx, sql):
    return _pg.typed_query(cnx, sql).fetch()[0]


def value(cnx, expression):
    return one(cnx, "select " + expression)[0]


def same(got, expected):
    """Equal, of the same type, element by element for lists."""
    if isinstance(expected, list):
        return type(got) is list and len(got) == len(expected) and all(map(same, got, expected))
    if type(got) is not type(expected):
        return False
    if isinstance(expected, float) and math.isnan(expected):
        return math.isnan(got)
    if isinstance(expected, Decimal):
        return str(got) == str(expected)  # keeps the scale and NaN apart
    if isinstance(expected, (dt.time, dt.datetime)):
        return got == expected and got.utcoffset() == expected.utcoffset()
    return got == expected


UUID = "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"

LOADS = [
    # integers
    ("32767::int2", 32767),
    ("(-2147483648)::int4", -2147483648),
    ("(-9223372036854775808)::int8", -9223372036854775808),
    ("9223372036854775807::int8", 9223372036854775807),
    ("4294967295::oid", 4294967295),
    # floats
    ("1.5::float4", 1.5),
    ("0.1::float8", 0.1),
    ("1e308::float8", 1e308),
    ("'Infinity'::float8", math.inf),
    ("'-Infinity'::float4", -math.inf),
    ("'NaN'::float8", math.nan),
    # numeric
    ("12.30::numeric(12, 2)", Decimal("12.30")),
    ("(-0.000001)::numeric", Decimal("-0.000001")),
    ("'NaN'::numeric", Decimal("NaN")),
    ("'Infinity'::numeric", Decimal("Infinity")),
    ("'-Infinity'::numeric", Decimal("-Infinity")),
    ("repeat('9', 1000)::numeric", Decimal("9" * 1000)),
    ("('0.' || repeat('0', 998) || '1')::numeric", Decimal("0." + "0" * 998 + "1")),
    # bool
    ("true", True),
    ("false", False),
    # text of every kind, and types without a loader of their own
    ("'héllo ☃'::text", "héllo ☃"),
    ("'ab'::varchar(5)", "ab"),
    ("'ab'::char(4)", "ab  "),
    ("'pg_class'::name", "pg_class"),
    ("'c'::\"char\"", "c"),
    ("'lit'::unknown", "lit"),
    ("'(1,2)'::point", "(1,2)"),
    ("'int4'::regtype", "integer"),
    ("'$.a'::jsonpath", '$."a"'),
    # bytea (hex output)
    ("'\\x00ff41'::bytea", b"\x00\xffA"),
    ("''::bytea", b""),
    # dates and times at their edges
    ("'2020-02-29'::date", D(2020, 2, 29)),
    ("'0001-01-01'::date", D(1, 1, 1)),
    ("'9999-12-31'::date", D(9999, 12, 31)),
    ("'00:00:00'::time", T(0, 0)),
    ("'23:59:59.999999'::time", T(23, 59, 59, 999999)),
    ("'12:34:56.5'::time", T(12, 34, 56, 500000)),
    ("'12:00:00+05:30'::timetz", T(12, tzinfo=tz(hours=5, minutes=30))),
    ("'04:05:06.000001-08'::timetz", T(4, 5, 6, 1, tzinfo=tz(hours=-8))),
    ("'04:05:06+05:30:15'::timetz", T(4, 5, 6, tzinfo=tz(hours=5, minutes=30, seconds=15))),
    ("'00:00:00+00'::timetz", T(0, tzinfo=dt.timezone.utc)),
    ("'2020-01-02 03:04:05.000006'::timestamp", TS(2020, 1, 2, 3, 4, 5, 6)),
    ("'0001-01-01 00:00:00'::timestamp", TS(1, 1, 1)),
    ("'9999-12-31 23:59:59.999999'::timestamp", TS(9999, 12, 31, 23, 59, 59, 999999)),
    # intervals: years as 365 days, months as 30
    ("interval '1 year 2 mons -3 days 04:05:06.789'", TD(days=422, hours=4, minutes=5, seconds=6.789)),
    ("interval '-1 second'", TD(seconds=-1)),
    ("interval '-1 days +02:03:00'", TD(days=-1, hours=2, minutes=3)),
    ("interval '-2 years -3 mons'", TD(days=-820)),
    ("interval '100 hours'", TD(hours=100)),
    ("interval '1 day -0.000001 seconds'", TD(days=1, microseconds=-1)),
    ("interval '0'", TD(0)),
    # uuid, json, network types
    (f"'{UUID}'::uuid", uuid.UUID(UUID)),
    ("'{\"a\": [1, 2.5, null, \"é\"]}'::json", {"a": [1, 2.5, None, "é"]}),
    ("'[true, {\"b\": {}}]'::jsonb", [True, {"b": {}}]),
    ("'null'::jsonb", None),
    ("'192.168.0.1'::inet", ipaddress.ip_address("192.168.0.1")),
    ("'192.168.0.1/24'::inet", ipaddress.ip_interface("192.168.0.1/24")),
    ("'192.168.0.1/32'::inet", ipaddress.ip_address("192.168.0.1")),
    ("'::1'::inet", ipaddress.ip_address("::1")),
    ("'2001:db8::1/64'::inet", ipaddress.ip_interface("2001:db8::1/64")),
    ("'10.0.0.0/8'::cidr", ipaddress.ip_network("10.0.0.0/8")),
    ("'2001:db8::/32'::cidr", ipaddress.ip_network("2001:db8::/32")),
    # arrays: nesting, NULLs, quoting, bounds, delimiters
    ("array[[1, 2], [null, 4]]", [[1, 2], [None, 4]]),
    ("'{{{1},{2}},{{3},{4}}}'::int8[]", [[[1], [2]], [[3], [4]]]),
    ("'[0:1]={7,8}'::int4[]", [7, 8]),
    ("'{}'::int4[]", []),
    ("array['a\"b', 'c\\d', 'e f', null, 'NULL', '', '{x,y}']",
     ['a"b', "c\\d", "e f", None, "NULL", "", "{x,y}"]),
    ("array[box '((0,0),(1,1))', box '((2,2),(3,3))']", ["(1,1),(0,0)", "(3,3),(2,2)"]),
    ("array[1.5::numeric, null, 'NaN']", [Decimal("1.5"), None, Decimal("NaN")]),
    ("array[1.5::float8, 'Infinity']", [1.5, math.inf]),
    ("array[true, false, null]", [True, False, None]),
    ("array['\\x0001'::bytea, '\\x'::bytea]", [b"\x00\x01", b""]),
    ("array['2020-01-01'::date, null]", [D(2020, 1, 1), None]),
    ("array['01:02:03'::time]", [T(1, 2, 3)]),
    ("array['01:02:03+02'::timetz]", [T(1, 2, 3, tzinfo=tz(hours=2))]),
    ("array['2020-01-01 01:02:03'::timestamp]", [TS(2020, 1, 1, 1, 2, 3)]),
    ("array[interval '1 day', interval '-00:00:01']", [TD(days=1), TD(seconds=-1)]),
    (f"array['{UUID}'::uuid]", [uuid.UUID(UUID)]),
    ("array['{\"a\": \"x,y}\"}'::jsonb]", [{"a": "x,y}"}]),
    ("array['10.0.0.1'::inet, '10.0.0.0/8'::inet]",
     [ipaddress.ip_address("10.0.0.1"), ipaddress.ip_interface("10.0.0.0/8")]),
    ("array['10.0.0.0/8'::cidr]", [ipaddress.ip_network("10.0.0.0/8")]),
    ("array['(1,2)'::point]", ["(1,2)"]),
    ("array['x'::varchar, 'y']", ["x", "y"]),
    # NULL of any type
    ("null::int4", None),
    ("null::numeric", None),
    ("null::bytea", None),
    ("null::date", None),
    ("null::timestamptz", None),
    ("null::int4[]", None),
    ("null::jsonb", None),
]


@pytest.mark.parametrize("expression, expected", LOADS, ids=[c[0] for c in LOADS])
def test_builtin_loaders(cnx, expression, expected):
    got = value(cnx, expression)
    assert same(got, expected), (got, expected)


def test_all_loaders_in_one_row_match_one_by_one(cnx):
    expressions = [e for e, _ in LOADS]
    row = one(cnx, "select " + ", ".join(expressions))
    assert all(same(g, e) for g, (_, e) in zip(row, LOADS))


def test_core_settings_do_not_change_typed_loading(cnx):
    _pg.set_decimal(float)
    _pg.set_bool(False)
    _pg.set_array(False)
    _pg.set_bytea_escaped(True)
    _pg.set_jsondecode(lambda text: "not parsed")
    row = one(cnx, "select 1.5::numeric, true, array[1], '\\x01'::bytea, '[1]'::json")
    assert same(list(row), [Decimal("1.5"), True, [1], b"\x01", [1]])


def test_bytea_escape_output(cnx):
    _pg.typed_query(cnx, "set bytea_output = escape")
    row = one(cnx, "select '\\x00ff415c'::bytea, array['\\x0001'::bytea, null], ''::bytea")
    assert row == (b"\x00\xffA\\", [b"\x00\x01", None], b"")


def test_text_in_another_client_encoding(cnx):
    _pg.typed_query(cnx, "set client_encoding = 'LATIN1'")
    assert one(cnx, "select 'é'::text, array['é'], '{\"k\": \"é\"}'::jsonb") == ("é", ["é"], {"k": "é"})


# ---- timestamptz in the session zone ----

ZONES = ["UTC", "Europe/Paris", "America/New_York", "Asia/Kolkata", "+05:30", "-03"]
INSTANTS = [
    "2020-01-01 12:00:00+00",
    "2020-07-01 12:00:00.123456+00",
    "2020-10-25 00:30:00+00",  # 02:30 in Paris, first time (summer time)
    "2020-10-25 01:30:00+00",  # 02:30 in Paris, second time
    "2020-03-08 07:30:00+00",  # just after New York springs forward
    "1900-01-01 00:00:00+00",
    "0001-01-02 00:00:00+00",
    "9999-12-30 00:00:00+00",
]


@pytest.mark.parametrize("zone", ZONES)
def test_timestamptz_in_session_zone(cnx, zone):
    _pg.typed_query(cnx, f"set timezone = '{zone}'")
    values = ", ".join(f"'{i}'::timestamptz" for i in INSTANTS)
    sql = (f"select v, extract(epoch from v)::numeric, extract(timezone from v)::int"
           f" from unnest(array[{values}]) v")
    for got, epoch, offset in _pg.typed_query(cnx, sql).fetch():
        assert type(got) is dt.datetime
        assert got.utcoffset() == dt.timedelta(seconds=offset)
        assert Decimal(got.timestamp()).quantize(Decimal("0.000001")) == epoch
    if "/" in zone or zone == "UTC":
        assert got.tzinfo is ZoneInfo(zone)


def test_timestamptz_offset_zone_keeps_the_server_offset(cnx):
    _pg.typed_query(cnx, "set time zone interval '+05:30' hour to minute")
    got = value(cnx, "'2020-01-01 12:00+00'::timestamptz")
    assert got == TS(2020, 1, 1, 12, tzinfo=dt.timezone.utc)
    assert got.utcoffset() == dt.timedelta(hours=5, minutes=30)


def test_timestamptz_arrays_use_the_zone(cnx):
    _pg.typed_query(cnx, "set timezone = 'Europe/Paris'")
    got = value(cnx, "array['2020-07-01 12:00+00'::timestamptz, null]")
    assert got == [TS(2020, 7, 1, 14, tzinfo=ZoneInfo("Europe/Paris")), None]
    assert got[0].tzinfo is ZoneInfo("Europe/Paris")


def test_zone_is_the_one_in_force_when_the_statement_ran(cnx):
    _pg.typed_query(cnx, "set timezone = 'Asia/Tokyo'")
    result = _pg.typed_query(cnx, "select '2020-01-01 00:00+00'::timestamptz")
    _pg.typed_query(cnx, "set timezone = 'UTC'")
    cnx.close()
    (got,), = result.fetch()
    assert got.tzinfo is ZoneInfo("Asia/Tokyo") and got.hour == 9


def test_interrupt_while_the_zone_is_read_reaches_the_caller(cnx):
    _pg.typed_query(cnx, "set timezone = 'Asia/Tokyo'")
    started = threading.Event()
    other = threading.Thread(target=lambda: (started.set(), cnx.query("select pg_sleep(1.5)")))

    def receiver(notice):
        # Runs once the statement is over, with no lock held: another thread
        # takes the connection before the typed result reads its zone, and
        # the signal comes while it waits for that thread.
        other.start()
        started.wait(5)
        time.sleep(0.3)
        signal.setitimer(signal.ITIMER_REAL, 0.3)

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    cnx.set_notice_receiver(receiver)
    try:
        with pytest.raises(KeyboardInterrupt):
            _pg.typed_query(cnx, "do $$ begin raise notice 'n'; end $$; select '2020-01-01 00:00+00'::timestamptz")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        other.join(10)
    cnx.set_notice_receiver(None)
    assert value(cnx, "'2020-01-01 00:00+00'::timestamptz").tzinfo is ZoneInfo("Asia/Tokyo")


# ---- values Python cannot hold, and styles that are not read ----

REFUSED = [
    ("'infinity'::date", "infinity", "date", "out of Python's range"),
    ("'-infinity'::date", "-infinity", "date", "out of Python's range"),
    ("'0044-03-15 BC'::date", "0044-03-15 BC", "date", "out of Python's range"),
    ("'10000-01-01'::date", "10000-01-01", "date", "out of Python's range"),
    ("'infinity'::timestamp", "infinity", "timestamp", "out of Python's range"),
    ("'10000-01-01 00:00'::timestamp", "10000-01-01 00:00:00", "timestamp", "out of Python's range"),
    ("'0001-01-01 00:00 BC'::timestamp", "0001-01-01 00:00:00 BC", "timestamp", "out of Python's range"),
    ("'-infinity'::timestamptz", "-infinity", "timestamptz", "out of Python's range"),
    ("'24:00:00'::time", "24:00:00", "time", "out of Python's range"),
    ("'24:00:00+01'::timetz", "24:00:00+01", "timetz", "out of Python's range"),
    ("interval '-2147483648 days'", "-2147483648 days", "interval", "out of Python's range"),
    ("interval '178000000 years'", "178000000 years", "interval", "out of Python's range"),
    ("array['2020-01-01'::date, 'infinity']", "infinity", "date[]", "out of Python's range"),
]


@pytest.mark.parametrize("expression, text, type_name, reason", REFUSED, ids=[c[0] for c in REFUSED])
def test_values_out_of_range_raise_data_error(cnx, expression, text, type_name, reason):
    result = _pg.typed_query(cnx, f"select 1 as n, {expression} as d")
    with pytest.raises(_pg.DataError) as info:
        result.fetch()
    assert str(info.value) == f"cannot load value '{text}' of column 'd' ({type_name}): {reason}"
    assert info.value.sqlstate is None


def test_timestamptz_past_year_9999_in_session_zone(cnx):
    _pg.typed_query(cnx, "set timezone = 'Asia/Tokyo'")
    with pytest.raises(_pg.DataError, match="of column 'ts' .timestamptz.: out of Python's range"):
        one(cnx, "select '9999-12-31 23:00+00'::timestamptz as ts")


@pytest.mark.parametrize("setting, expression", [
    ("set datestyle = 'SQL, DMY'", "'2020-01-02'::date"),
    ("set datestyle = 'German'", "'2020-01-02 03:04'::timestamp"),
    ("set intervalstyle = 'iso_8601'", "interval '1 day 2 hours'"),
    ("set intervalstyle = 'sql_standard'", "interval '1 year 2 mons'"),
])
def test_other_styles_raise_data_error_never_a_wrong_value(cnx, setting, expression):
    _pg.typed_query(cnx, setting)
    with pytest.raises(_pg.DataError, match="of column 'v'"):
        one(cnx, f"select {expression} as v")


# ---- the result's attributes and description ----

def test_command_attributes(cnx):
    create = _pg.typed_query(cnx, "create temp table t (id int, name varchar(20))")
    assert (create.has_rows, create.ntuples, create.nfields) == (False, 0, 0)
    assert (create.command_status, create.rowcount, create.oid) == ("CREATE TABLE", -1, None)
    assert create.description() is None and create.fetch() == []
    insert = _pg.typed_query(cnx, "insert into t values (1, 'a'), (2, 'b')")
    assert (insert.command_status, insert.rowcount, insert.oid) == ("INSERT 0 2", 2, None)
    update = _pg.typed_query(cnx, "update t set name = 'c' where id = 5")
    assert (update.command_status, update.rowcount) == ("UPDATE 0", 0)
    select = _pg.typed_query(cnx, "select * from t")
    assert (select.has_rows, select.ntuples, select.nfields) == (True, 2, 2)
    assert (select.command_status, select.rowcount) == ("SELECT 2", 2)


def test_description(cnx):
    result = _pg.typed_query(
        cnx, "select 1::int4 as i, 2.5::numeric(12, 2) as price, 3::numeric as n, 1.5::numeric(5, -2) as r,"
             " 'x'::varchar(20) as v, 'y'::char(3) as c, now() as \"Zeit ö\"")
    assert result.description() == [
        ("i", 23, None, 4, None, None, None),
        ("price", 1700, None, None, 12, 2, None),
        ("n", 1700, None, None, None, None, None),
        ("r", 1700, None, None, 5, -2, None),
        ("v", 1043, None, None, None, None, None),
        ("c", 1042, None, None, None, None, None),
        ("Zeit ö", 1184, None, 8, None, None, None),
    ]
    empty = _pg.typed_query(cnx, "select 1 as a where false")
    assert empty.description() == [("a", 23, None, 4, None, None, None)] and empty.fetch() == []


def test_type_cannot_be_made_or_subclassed(cnx):
    assert _pg.TypedResult.__module__ == "raza" and _pg.TypedResult.__qualname__ == "TypedResult"
    with pytest.raises(TypeError):
        _pg.TypedResult()
    with pytest.raises(TypeError):
        type("Sub", (_pg.TypedResult,), {})
    result = _pg.typed_query(cnx, "select 1")
    with pytest.raises(AttributeError):
        result.ntuples = 3


# ---- fetch() slices and arguments ----

@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {}, range(10)),
    ((2, 5), {}, range(2, 5)),
    ((8,), {}, range(8, 10)),
    ((8, 100), {}, range(8, 10)),
    ((-5, 3), {}, range(0, 3)),
    ((5, 2), {}, []),
    ((10, None), {}, []),
    ((2 ** 70, -(2 ** 70)), {}, []),
    ((), {"stop": 3}, range(3)),
    ((1,), {"stop": 2, "loaders": None}, [1]),
    ((), {"start": 9, "loaders": {}}, [9]),
])
def test_fetch_slices(cnx, args, kwargs, expected):
    result = _pg.typed_query(cnx, "select g from generate_series(0, 9) g")
    assert result.fetch(*args, **kwargs) == [(i,) for i in expected]


@pytest.mark.parametrize("args, kwargs", [
    (("1",), {}),
    ((0, 1.5), {}),
    ((0, None, []), {}),
    ((0, None, None, None), {}),
    ((), {"begin": 1}),
    ((1,), {"start": 1}),
    ((), {"loaders": {23: 5}}),
])
def test_fetch_refuses_bad_arguments(cnx, args, kwargs):
    result = _pg.typed_query(cnx, "select 1")
    with pytest.raises(TypeError):
        result.fetch(*args, **kwargs)


# ---- user loaders ----

def test_user_loader_overrides_builtin_and_arrays_of_it(cnx):
    result = _pg.typed_query(cnx, "select 1::int4, array[2, null, 3]::int4[], 4::int8, '(1,2)'::point")
    loaders = {23: lambda s: ("int4", s), 600: lambda s: ("point", s)}
    assert result.fetch(loaders=loaders) == [
        (("int4", "1"), [("int4", "2"), None, ("int4", "3")], 4, ("point", "(1,2)"))]
    # The array type itself in the dict takes the whole literal; None keeps the built-in.
    assert result.fetch(loaders={1007: str, 23: None}) == [(1, "{2,NULL,3}", 4, "(1,2)")]
    assert result.fetch() == [(1, [2, None, 3], 4, "(1,2)")]


def test_user_loader_for_a_user_type(cnx):
    _pg.typed_query(cnx, "create type pg_temp.mood as enum ('sad', 'ok')")
    result = _pg.typed_query(cnx, "select 'ok'::pg_temp.mood")
    (oid,) = [d[1] for d in result.description()]
    assert result.fetch() == [("ok",)]
    assert result.fetch(loaders={oid: str.upper}) == [("OK",)]


def test_loader_that_raises_propagates_and_fetch_can_run_again(cnx):
    result = _pg.typed_query(cnx, "select g, g::text from generate_series(1, 100) g")

    def boom(text):
        if text == "50":
            raise ZeroDivisionError(text)
        return text

    with pytest.raises(ZeroDivisionError, match="50"):
        result.fetch(loaders={25: boom})
    assert len(result.fetch(loaders={25: str})) == 100


def test_loader_that_changes_the_loaders_dict(cnx):
    result = _pg.typed_query(cnx, "select g from generate_series(1, 5) g")
    loaders = {}

    def once(text):
        loaders.clear()
        return -int(text)

    loaders[23] = once
    assert result.fetch(loaders=loaders) == [(-i,) for i in range(1, 6)]


def test_loader_that_closes_the_connection_mid_fetch(cnx):
    result = _pg.typed_query(cnx, "select g, g::text from generate_series(1, 50) g")

    def close(text):
        if text == "10":
            cnx.close()
        return text

    rows = result.fetch(loaders={25: close})
    assert rows == [(i, str(i)) for i in range(1, 51)]
    assert result.fetch(1, 2) == [(2, "2")]
    with pytest.raises(TypeError, match="Connection is not valid"):
        _pg.typed_query(cnx, "select 1")


def test_collector_walking_objects_during_a_fetch(cnx):
    result = _pg.typed_query(
        cnx, "select g, g::text, array[g, g + 1], array[array[g::text]] from generate_series(1, 300) g")
    walked = []

    def walk(phase, info):
        if phase != "start":
            return
        for obj in gc.get_objects():
            if type(obj) in (tuple, list):
                walked.append(len([x for x in obj if x is None]))

    def load(text):
        if text.endswith("7"):
            gc.collect()
        return text

    gc.callbacks.append(walk)
    try:
        rows = result.fetch(loaders={25: load})
    finally:
        gc.callbacks.remove(walk)
    assert walked and len(rows) == 300
    assert rows[-1] == (300, "300", [300, 301], [["300"]])
    assert gc.is_tracked(rows) and gc.is_tracked(rows[0][2])


def test_result_supports_the_collector(cnx):
    result = _pg.typed_query(cnx, "select 1")
    assert gc.is_tracked(result)
    assert cnx in gc.get_referents(result)


def backend_alive(pid):
    with_other = _pg.connect()
    try:
        return bool(with_other.query(f"select 1 from pg_stat_activity where pid = {pid}").getresult())
    finally:
        with_other.close()


def test_cycle_through_connection_and_cast_hook_is_collected():
    cnx = _pg.connect()
    if not gc.is_tracked(cnx):
        cnx.close()
        pytest.skip("Connection has no collector support in this build")
    result = _pg.typed_query(cnx, "select pg_backend_pid()")
    (pid,), = result.fetch()
    cnx.set_cast_hook(lambda text, oid, keep=result: text)
    del cnx, result
    gc.collect()
    deadline = time.monotonic() + 5
    while backend_alive(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not backend_alive(pid)


def test_binary_columns_are_loaded_or_refused_never_read_as_text(cnx):
    # Binary columns go to the binary loaders (tests/adapt/test_load_binary.py);
    # a user's loader reads text, and a point has no binary loader.
    _pg.typed_query(cnx, "begin")
    _pg.typed_query(cnx, "declare b binary cursor for select 10000000::int8 as big, 'x'::text as t")
    result = _pg.typed_query(cnx, "fetch all from b")
    assert [d[:2] for d in result.description()] == [("big", 20), ("t", 25)]
    assert result.fetch() == [(10000000, "x")]
    with pytest.raises(_pg.NotSupportedError, match="^column 'big' is in binary format"):
        result.fetch(loaders={20: int})
    _pg.typed_query(cnx, "declare p binary cursor for select point '(1,2)' as p")
    with pytest.raises(_pg.NotSupportedError, match="^column 'p' is in binary format"):
        _pg.typed_query(cnx, "fetch all from p").fetch()
    _pg.typed_query(cnx, "declare t cursor for select 10000000::int8 as big")
    assert _pg.typed_query(cnx, "fetch all from t").fetch() == [(10000000,)]


def test_binary_cursor_through_raza_reads_its_values():
    import raza

    # The extended protocol asks for text whatever the cursor was declared.
    with raza.connect() as conn:
        cur = conn.cursor()
        cur.execute("declare b binary cursor for select 10000000::int8 as big")
        cur.execute("fetch all from b")
        assert cur.fetchall() == [(10000000,)]
        conn.rollback()
        named = conn.cursor("named")
        named.execute("select 10000000::int8 as big")
        assert named.fetchall() == [(10000000,)]


# ---- typed_query() ----

def test_typed_query_errors(cnx):
    with pytest.raises(TypeError, match="connection"):
        _pg.typed_query("not a connection", "select 1")
    with pytest.raises(TypeError, match="string"):
        _pg.typed_query(cnx, 42)
    with pytest.raises(TypeError):
        _pg.typed_query(cnx)
    with pytest.raises(ValueError, match="NUL"):
        _pg.typed_query(cnx, "select 1\0")
    with pytest.raises(ValueError, match="Empty query"):
        _pg.typed_query(cnx, "")
    with pytest.raises(_pg.ProgrammingError) as info:
        _pg.typed_query(cnx, "selec 1")
    assert info.value.sqlstate == "42601"
    with pytest.raises(_pg.DataError) as info:
        _pg.typed_query(cnx, "select 1 / 0")
    assert info.value.sqlstate == "22012"
    cnx.close()
    with pytest.raises(TypeError, match="Connection is not valid"):
        _pg.typed_query(cnx, "select 1")


def test_typed_query_takes_bytes_and_several_statements(cnx):
    assert _pg.typed_query(cnx, b"select 1; select 'two'::text").fetch() == [("two",)]


def test_typed_query_releases_the_interpreter_lock(cnx):
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)

    thread = threading.Thread(target=tick)
    thread.start()
    try:
        _pg.typed_query(cnx, "select pg_sleep(0.3)")
    finally:
        stop.set()
        thread.join()
    assert len(ticks) >= 5


def test_threads_share_a_connection_and_a_result(cnx):
    shared = _pg.typed_query(cnx, "select g, g::text from generate_series(1, 2000) g")
    expected = [(i, str(i)) for i in range(1, 2001)]
    failures = []

    def work(n):
        try:
            for _ in range(5):
                own = _pg.typed_query(cnx, f"select {n}, pg_sleep(0.001)")
                assert own.fetch() == [(n, "")]
                assert shared.fetch(loaders={25: lambda s: s}) == expected
        except Exception as exc:  # reported below, with the thread's number
            failures.append((n, exc))

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
