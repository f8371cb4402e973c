"""Binary results: every value a binary loader makes, and every error it
raises, is the one the text loader makes of the server's text, whether the
rows come from typed_execute_binary() or from a cursor declared BINARY."""

import datetime as dt
import math
from decimal import Decimal

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import _pg

from .test_load import LOADS, UUID


def outcome(fetch):
    """The value of the first column, or the class and message it raised."""
    try:
        return fetch()[0][0]
    except _pg.Error as error:
        return (type(error), str(error))


def shape(value):
    """The types of a value, element by element, and its repr (which shows a
    Decimal's scale, a datetime's zone and fold, a float's exact value)."""
    if isinstance(value, list):
        return [shape(v) for v in value]
    if isinstance(value, float) and math.isnan(value):
        return (float, "nan", math.copysign(1, value))
    return (type(value), repr(value))


def text_path(cnx, sql, params=None):
    return outcome(lambda: _pg.typed_execute(cnx, sql, params).fetch())


def binary_path(cnx, sql, params=None):
    return outcome(lambda: _pg.typed_execute_binary(cnx, sql, params).fetch())


def binary_cursor(cnx, sql):
    _pg.typed_query(cnx, "begin")
    try:
        _pg.typed_query(cnx, f"declare c binary cursor for {sql}")
        return outcome(lambda: _pg.typed_query(cnx, "fetch all from c").fetch())
    finally:
        _pg.typed_query(cnx, "rollback")


def assert_same_both_ways(cnx, sql):
    expected = shape(text_path(cnx, sql))
    assert shape(binary_path(cnx, sql)) == expected
    assert shape(binary_cursor(cnx, sql)) == expected


# Everything the text loaders' own table covers that has a binary form, and
# the edges where the two formats part: the binary value must be rebuilt as
# the server would have written it.
WITHOUT_BINARY = {"'(1,2)'::point", "'int4'::regtype", "'$.a'::jsonpath",
                  "array[box '((0,0),(1,1))', box '((2,2),(3,3))']", "array['(1,2)'::point]"}
EXPRESSIONS = [e for e, _ in LOADS if e not in WITHOUT_BINARY] + [
    # float4 comes back as its shortest text, not its exact double
    "1.1::float4", "0.1::float4", "3.4028235e38::float4", "1.4e-45::float4", "(-0.0)::float4",
    "16777217::float4", "'NaN'::float4", "(-0.0)::float8", "5e-324::float8",
    # numerics: scales, weights, groups of zeros
    "0::numeric", "0.00::numeric", "10000::numeric", "100000000.0001::numeric", "-0.0000001000::numeric",
    "1e-20::numeric", "123456789012345678901234567890.123456789::numeric", "1e100::numeric",
    "'-Infinity'::numeric", "repeat('1', 5000)::numeric", "('0.' || repeat('0', 16380) || '1')::numeric",
    # values Python cannot hold: the same DataError, with the server's text
    "'infinity'::date", "'-infinity'::date", "'0044-03-15 BC'::date", "'0001-12-31 BC'::date",
    "'10000-01-01'::date", "'5874897-12-31'::date", "'4713-01-01 BC'::date",
    "'infinity'::timestamp", "'-infinity'::timestamp", "'0044-03-15 10:20:30.5 BC'::timestamp",
    "'10000-01-01 00:00:00'::timestamp", "'294276-12-31 23:59:59.999999'::timestamp",
    "'infinity'::timestamptz", "'-infinity'::timestamptz", "'0044-03-15 10:00+00 BC'::timestamptz",
    "'12000-06-01 10:00+00'::timestamptz", "'24:00:00'::time", "'24:00:00-15:59:59'::timetz",
    "'24:00:00+05:30'::timetz", "'23:59:59.999999+15:59:59'::timetz",
    "interval '178956970 years 7 mons'", "interval '-178956970 years -8 mons'",
    "interval '2000000000 days'", "interval '-2147483648 days 01:02:03.000004'",
    "interval '1000000000 days -1000000 hours'", "interval '2562047787 hours 59 minutes 59.999999 seconds'",
    "interval '1 year -1 mons +1 day -00:00:00.000001'", "interval '-1 mons'", "interval '13 mons'",
    # arrays: several dimensions, bounds, NULLs, errors inside them
    "'[2:3][-1:0]={{1,2},{3,null}}'::int2[]", "array[[[[[[1]]]]]]", "array[null::int4]",
    "array[1.1::float4, null]", "array['infinity'::date]", "array[[null, 'x'], ['y', null]]::text[]",
    "array['2020-01-01 00:00+00'::timestamptz, null]", "array[interval '1 year']",
    "array['\\x'::bytea, null]", "array[array[]::int[]]", "'{}'::text[]", "array['c'::\"char\"]",
    # text of the kinds the server sends as their text, "char" with its escape
    "'\\x81'::bytea::text::\"char\"", "chr(200)::\"char\"", "''::\"char\"", "'a b'::name", "'x'::bpchar",
    f"'{UUID.upper()}'::uuid", "'::ffff:1.2.3.4'::inet", "'0.0.0.0/0'::inet", "'::/0'::cidr",
    "'255.255.255.255/32'::cidr", "'{\"k\": [1e400, \"\\u00e9\"]}'::jsonb", "'[1.0, 2]'::json",
]


@pytest.mark.parametrize("expression", EXPRESSIONS)
def test_binary_matches_text(cnx, expression):
    assert_same_both_ways(cnx, "select " + expression)


def test_whole_table_in_one_row(cnx):
    # The values (not the errors) of the table side by side: each column
    # chooses its loader once, whatever its neighbours are.
    loadable = [e for e in EXPRESSIONS if not isinstance(text_path(cnx, "select " + e), tuple)]
    sql = "select " + ", ".join(f"({e}) as c{i}" for i, e in enumerate(loadable))
    (expected,) = _pg.typed_execute(cnx, sql).fetch()
    (got,) = _pg.typed_execute_binary(cnx, sql).fetch()
    assert shape(list(got)) == shape(list(expected))


@pytest.fixture
def zoned(cnx, request):
    _pg.typed_query(cnx, f"set timezone = '{request.param}'")
    return cnx


INSTANTS = [
    "2020-01-01 12:00:00+00", "2020-07-01 12:00:00.123456+00",
    "2020-10-25 00:30:00+00",  # 02:30 in Paris, the first time (summer time)
    "2020-10-25 01:30:00+00",  # 02:30 in Paris, the second time
    "2020-03-08 07:30:00+00", "1883-11-18 17:00:00+00", "1900-01-01 00:00:00+00",
    "0001-01-01 00:00:00+00", "0001-01-01 12:00:00+00", "0001-01-01 00:00:00+14 BC",
    "9999-12-31 23:00:00+00", "9999-12-31 20:00:00-10", "2200-07-01 00:00:00+00",
]


@pytest.mark.parametrize("zoned", ["UTC", "Europe/Paris", "America/New_York", "Asia/Kolkata",
                                   "Pacific/Kiritimati", "Pacific/Pago_Pago"], indirect=True)
@pytest.mark.parametrize("instant", INSTANTS)
def test_timestamptz_in_the_session_zone(zoned, instant):
    assert_same_both_ways(zoned, f"select '{instant}'::timestamptz")


@pytest.mark.parametrize("zoned", ["+05:30", "<+03>-03"], indirect=True)
def test_timestamptz_in_a_zone_zoneinfo_cannot_read_stays_text(zoned):
    # The text shows the server's offset for a zone Python cannot name; the
    # binary value has none to show, so its column is refused.
    with pytest.raises(_pg.NotSupportedError, match="column 'now' is in binary format"):
        _pg.typed_execute_binary(zoned, "select now()::timestamptz").fetch()
    assert _pg.typed_execute_binary(zoned, "select now()::timestamp").fetch()


def test_text_in_another_client_encoding(cnx):
    _pg.typed_query(cnx, "set client_encoding = 'LATIN1'")
    assert_same_both_ways(cnx, "select array['é', null]::text[]")
    assert_same_both_ways(cnx, "select '{\"k\": \"é\"}'::jsonb")
    assert_same_both_ways(cnx, "select convert_from('\\xe9'::bytea, 'LATIN1')::varchar")


def test_types_without_a_binary_loader_are_refused(cnx):
    _pg.typed_query(cnx, "create type pg_temp.mood as enum ('sad', 'ok')")
    _pg.typed_query(cnx, "create domain pg_temp.posint as int4 check (value > 0)")
    for expression, column in [("'(1,2)'::point", "point"), ("row(1, 'a')", "row"),
                               ("'ok'::pg_temp.mood", "mood"), ("array[1::pg_temp.posint]", "array"),
                               ("'int4'::regtype", "regtype")]:
        with pytest.raises(_pg.NotSupportedError,
                           match=f"column '{column}' is in binary format, which typed results cannot load"):
            _pg.typed_execute_binary(cnx, "select 1 as fine, " + expression).fetch()
    # A domain's column has its base type.
    assert _pg.typed_execute_binary(cnx, "select 7::pg_temp.posint").fetch() == [(7,)]


def test_user_loader_refuses_binary_of_its_type(cnx):
    result = _pg.typed_execute_binary(cnx, "select 1::int4, array[2::int8]")
    for loaders in ({23: int}, {20: int}, {1016: str}):
        with pytest.raises(_pg.NotSupportedError, match="is in binary format"):
            result.fetch(loaders=loaders)
    assert result.fetch(loaders={25: str, 23: None}) == [(1, [2])]


def test_parameters_and_several_rows(cnx):
    sql = "select $1::int8 + i, $2::text || i, $3::numeric * i, array[i, null] from generate_series(1, 3) i"
    params = [10, "x", Decimal("1.50")]
    assert _pg.typed_execute_binary(cnx, sql, params).fetch() == _pg.typed_execute(cnx, sql, params).fetch()
    result = _pg.typed_execute_binary(cnx, sql, params)
    assert result.fetch(1, 2) == [(12, "x2", Decimal("3.00"), [2, None])]
    assert [d[:2] for d in result.description()] == [("?column?", 20), ("?column?", 25), ("?column?", 1700),
                                                     ("array", 1007)]


def test_commands_errors_and_arguments(cnx):
    assert _pg.typed_execute_binary(cnx, "create temp table t (a int)").command_status == "CREATE TABLE"
    assert _pg.typed_execute_binary(cnx, "insert into t values (1), (2)").rowcount == 2
    with pytest.raises(_pg.ProgrammingError, match="does not exist"):
        _pg.typed_execute_binary(cnx, "select * from missing_table")
    with pytest.raises(_pg.NotSupportedError, match="COPY is not supported by typed_execute_binary"):
        _pg.typed_execute_binary(cnx, "copy t to stdout")
    assert _pg.typed_execute_binary(cnx, "select a from t order by a").fetch() == [(1,), (2,)]
    with pytest.raises(TypeError):
        _pg.typed_execute_binary(cnx)
    with pytest.raises(TypeError):
        _pg.typed_execute_binary("not a connection", "select 1")


# ---- Properties: random values through both formats ----

PROPERTY = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


def assert_param_same(cnx, sql, params):
    assert shape(binary_path(cnx, sql, params)) == shape(text_path(cnx, sql, params))


@PROPERTY
@given(st.integers(-2**15, 2**15 - 1), st.integers(-2**31, 2**31 - 1), st.integers(-2**63, 2**63 - 1))
def test_integers(cnx, a, b, c):
    assert_param_same(cnx, "select array[$1::int2::int8, $2::int4::int8, $3::int8]", [a, b, c])


@PROPERTY
@given(st.floats(width=32), st.floats())
def test_floats(cnx, f4, f8):
    assert_param_same(cnx, "select $1::float4", [f4])
    assert_param_same(cnx, "select $1::float8", [f8])


def test_float4_over_many_magnitudes(cnx):
    # Whole numbers past 2**24 are where a shortest decimal can fall exactly
    # halfway between two float4s; the server writes one digit more there.
    _pg.typed_query(cnx, "select setseed(0.25)")
    sql = ("select v::float4 from (select floor((random() - 0.5) * 2 ^ 32) from generate_series(1, 50000)"
           " union all select random() * 10 ^ (random() * 76 - 38) from generate_series(1, 50000)"
           " union all select floor(random() * 2 ^ 40) / 2 ^ floor(random() * 40)"
           " from generate_series(1, 50000)) t(v)")
    _pg.typed_query(cnx, f"create temp table f4 as {sql}")
    text = _pg.typed_execute(cnx, "select * from f4").fetch()
    binary = _pg.typed_execute_binary(cnx, "select * from f4").fetch()
    assert [t for t, b in zip(text, binary) if t != b] == []
    ties = "select v::float4 from unnest(array[53995512, -53995512, -165742592, 165742592]) v"
    assert _pg.typed_execute_binary(cnx, ties).fetch() == _pg.typed_execute(cnx, ties).fetch()


@PROPERTY
@given(st.decimals(allow_nan=True, allow_infinity=True, places=None).filter(
    lambda d: not d.is_snan() and (not d.is_finite() or -300 < d.adjusted() < 300)))
def test_numerics(cnx, d):
    assert_param_same(cnx, "select $1::numeric", [d])


@PROPERTY
@given(st.integers(-2**31, 2**31 - 1), st.integers(-2**62, 2**62))
def test_dates_and_timestamps_anywhere_in_their_range(cnx, days, usecs):
    # Day and microsecond counts from the server's epoch: most fall outside
    # Python's years and must be refused with the server's own text.
    assert_param_same(cnx, "select '2000-01-01'::date + $1::int4", [days])
    for kind in ("timestamp", "timestamptz"):
        assert_param_same(
            cnx, f"select '2000-01-01 00:00+00'::{kind} + $1::int8 * interval '1 microsecond'", [usecs])


@PROPERTY
@given(st.integers(-2**31, 2**31 - 1), st.integers(-2**31, 2**31 - 1), st.integers(-2**50, 2**50))
def test_intervals(cnx, months, days, usecs):
    assert_param_same(
        cnx, "select make_interval(0, $1::int4) + make_interval(0, 0, 0, $2::int4)"
             " + $3::int8 * interval '1 microsecond'", [months, days, usecs])


nested = st.recursive(st.lists(st.one_of(st.none(), st.integers(-2**31, 2**31 - 1)), min_size=1, max_size=4),
                      lambda inner: st.integers(1, 3).flatmap(
                          lambda n: st.lists(inner, min_size=n, max_size=n)), max_leaves=12)


def form(value):
    """The dimensions of a rectangular nest of lists, None for a ragged one."""
    if not isinstance(value, list):
        return ()
    inner = {form(v) for v in value}
    if len(inner) != 1 or None in inner:
        return None
    return (len(value),) + inner.pop()


@PROPERTY
@given(nested.filter(lambda v: form(v) is not None), st.integers(-5, 5))
def test_int_arrays(cnx, value, lower):
    # As the server writes it, with a lower bound moved off 1.
    literal = str(value).replace("[", "{").replace("]", "}").replace("None", "NULL")
    bounds = "".join(f"[{lower}:{lower + len(d) - 1}]" for d in dims(value))
    sql = f"select '{bounds}={literal}'::int4[]"
    assert_same_both_ways(cnx, sql)


def dims(value):
    while isinstance(value, list):
        yield value
        value = value[0] if value else None


# ---- COPY BINARY rows ----


@pytest.fixture
def raza_conn():
    import raza

    with raza.connect(autocommit=True) as conn:
        yield conn


def copy_out(conn, sql):
    """The data of COPY (sql) TO STDOUT (FORMAT BINARY), chunk by chunk."""
    with conn.cursor().copy(f"copy ({sql}) to stdout (format binary)") as copy:
        return list(copy)


def test_copy_binary_rows_equal_the_text_path(raza_conn):
    cnx = raza_conn._cnx
    _pg.typed_query(cnx, "set timezone = 'Europe/Paris'")
    loadable = [e for e in EXPRESSIONS if not isinstance(text_path(cnx, "select " + e), tuple)]
    sql = ("select " + ", ".join(f"({e}) as c{i}" for i, e in enumerate(loadable))
           + ", i from generate_series(1, 3) i")
    expected = _pg.typed_execute(cnx, sql)
    oids = [d[1] for d in expected.description()]
    chunks = copy_out(raza_conn, sql)
    whole = _pg.copy_parse_binary(b"".join(chunks), oids, cnx)
    assert shape([list(r) for r in whole]) == shape([list(r) for r in expected.fetch()])
    # The server sends each row apart (the header with the first one, the
    # trailer alone); each chunk parses on its own.
    one_by_one = [list(r) for chunk in chunks for r in _pg.copy_parse_binary(chunk, oids, cnx)]
    assert len(chunks) == 4 and shape(one_by_one) == shape([list(r) for r in whole])


def test_copy_binary_values_raise_as_the_text_path(raza_conn):
    cnx = raza_conn._cnx
    data = b"".join(copy_out(raza_conn, "select 1, 'infinity'::date"))
    with pytest.raises(_pg.DataError, match=r"^cannot load value 'infinity' of column '2' \(date\): out of"):
        _pg.copy_parse_binary(data, [23, 1082], cnx)


HEADER = b"PGCOPY\n\xff\r\n\x00" + bytes(8)
ROW = b"\x00\x01" + b"\x00\x00\x00\x04" + b"\x00\x00\x00\x2a"


@pytest.mark.parametrize("data, oids, error, message", [
    (HEADER + ROW + b"\xff\xff", [23], None, [(42,)]),
    (ROW + ROW, [23], None, [(42,), (42,)]),
    (b"\x00\x01\xff\xff\xff\xff", [23], None, [(None,)]),
    (HEADER[:15], [23], _pg.DataError, "the header is cut short"),
    (HEADER[:11] + b"\x00\x00\x00\x00\x00\x00\x00\x09", [23], _pg.DataError, "extension is cut short"),
    (ROW[:-1], [23], _pg.DataError, "a field is cut short"),
    (ROW + b"\x00", [23], _pg.DataError, "a row is cut short"),
    (ROW + b"\xff\xff" + ROW, [23], _pg.DataError, "data follows the trailer"),
    (ROW, [23, 23], _pg.DataError, "a COPY row has 1 fields, but 2 types were set"),
    (b"\x00\x01\x00\x00\x00\x02\x00\x2a", [23], _pg.DataError, r"value '2 bytes' of column '1' \(int4\)"),
    (ROW, [600], _pg.NotSupportedError, "type OID 600 of field 1 has no binary loader"),
    (ROW, ["int4"], TypeError, "integer"),
])
def test_copy_binary_framing(cnx, data, oids, error, message):
    if error is None:
        assert _pg.copy_parse_binary(data, oids, cnx) == message
    else:
        with pytest.raises(error, match=message):
            _pg.copy_parse_binary(data, oids, cnx)
