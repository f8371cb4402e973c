"""Column classification and scalar conversion, observed through the values
that getresult() makes of real server results."""
import decimal
import json
import math

import pytest
from hypothesis import given, settings, strategies as st

import _pg


def one(cnx, sql):
    """The single value of a one-row, one-column query."""
    rows = cnx.query(sql).getresult()
    assert len(rows) == 1 and len(rows[0]) == 1
    return rows[0][0]


CLASSIFIED = (
    "select 1::int4, 2::int8, 1.5::float8, 3.25::numeric, 4.5::money, true,"
    " 'x'::text, 'hi'::bytea, '[1]'::json, '{1,2}'::int4[], '2020-01-02'::date"
)


def test_default_classification(cnx):
    assert cnx.query(CLASSIFIED).getresult() == [
        (1, 2, 1.5, 3.25, 4.5, True, "x", b"hi", "[1]", [1, 2], "2020-01-02")]
    row = cnx.query(CLASSIFIED).getresult()[0]
    assert [type(v) for v in row] == [int, int, float, float, float, bool, str, bytes, str, list, str]


def test_array_as_text_turns_known_arrays_into_text(cnx):
    _pg.set_array(False)
    hooked = []
    cnx.set_cast_hook(lambda text, oid: hooked.append(oid) or text)
    row = cnx.query("select '{1,2}'::int4[], '{a}'::text[], '{t}'::bool[], '{1.5}'::float8[],"
                    " '{2020-01-02}'::date[]").getresult()[0]
    assert row == ("{1,2}", "{a}", "{t}", "{1.5}", "{2020-01-02}")
    assert hooked == [1182]  # date[] is not a known array and still goes to the hook


@pytest.mark.parametrize("escaped, expected", [
    (False, (b"hi", [b"hi", None])),
    (True, ("\\x6869", ["\\x6869", None])),
])
def test_bytea_escaped_setting(cnx, escaped, expected):
    _pg.set_bytea_escaped(escaped)
    assert cnx.query("select 'hi'::bytea, array['hi'::bytea, null]").getresult()[0] == expected


def test_jsondecode_setting_covers_json_jsonb_and_their_arrays(cnx):
    sql = """select '{"a": [1, 2]}'::json, '[true]'::jsonb, array['1'::json, '"x"'::json], array['[]'::jsonb]"""
    assert cnx.query(sql).getresult()[0] == ('{"a": [1, 2]}', "[true]", ["1", '"x"'], ["[]"])
    _pg.set_jsondecode(json.loads)
    assert cnx.query(sql).getresult()[0] == ({"a": [1, 2]}, [True], [1, "x"], [[]])


def test_money_as_text_with_nul_mark(cnx):
    _pg.set_decimal_point(None)
    assert cnx.query("select 1234.5::money, array[1::money, (-2)::money]").getresult()[0] == (
        "$1,234.50", ["$1.00", "-$2.00"])


def test_classification_is_fixed_for_the_call_but_settings_are_read_per_value(cnx):
    # The hook flips settings after the first row: array columns keep their
    # class for the whole call, bool_as_text applies to the very next value.
    def hook(text, oid):
        _pg.set_array(False)
        _pg.set_bool(False)
        return text
    cnx.set_cast_hook(hook)
    rows = cnx.query("select '2020-01-02'::date, true, '{1}'::int4[] from generate_series(1, 2)").getresult()
    assert rows == [("2020-01-02", "t", [1]), ("2020-01-02", "t", [1])]
    assert cnx.query("select '{1}'::int4[]").getresult() == [("{1}",)]


@pytest.mark.parametrize("sql, expected", [
    ("select 123::int4", 123),
    ("select (-32768)::int2", -32768),
    ("select 4294967295::oid", 4294967295),
    ("select '12345'::xid", 12345),
    ("select 9223372036854775807::int8", 9223372036854775807),
    ("select (-9223372036854775807 - 1)::int8", -9223372036854775808),
    ("select 1234567890123456789::int8", 1234567890123456789),
    ("select 1.5::float8", 1.5),
    ("select 0.1::float4", 0.1),
    ("select 1e300::float8", 1e300),
    ("select 5e-324::float8", 5e-324),
    ("select 'Infinity'::float8", math.inf),
    ("select '-Infinity'::float4", -math.inf),
    ("select 3.14::numeric", 3.14),
    ("select ('1' || repeat('0', 400))::numeric", math.inf),
    ("select true", True),
    ("select false", False),
    ("select 'x'::\"char\"", "x"),
    ("select 'name'::name", "name"),
    ("select 'ab  '::char(4)", "ab  "),
    ("select repeat('é€', 100)", "é€" * 100),
    ("select 'int4'::regtype", "integer"),
])
def test_scalar_values(cnx, sql, expected):
    value = one(cnx, sql)
    assert type(value) is type(expected) and value == expected


@pytest.mark.parametrize("sql", ["select 'NaN'::float8", "select 'NaN'::numeric"])
def test_nan(cnx, sql):
    assert math.isnan(one(cnx, sql))


def test_negative_zero_keeps_its_sign(cnx):
    assert math.copysign(1.0, one(cnx, "select '-0'::float8")) == -1.0


def test_bool_as_text_gives_t_and_f(cnx):
    _pg.set_bool(False)
    assert cnx.query("select true, false").getresult() == [("t", "f")]


def test_decimal_callable_gets_the_text(cnx):
    seen = []

    def dec(text):
        seen.append(text)
        return decimal.Decimal(text)
    _pg.set_decimal(dec)
    row = cnx.query("select 3.140::numeric, 'NaN'::numeric, 1234.56::money, 1.5::float8").getresult()[0]
    assert row[0] == decimal.Decimal("3.140") and str(row[0]) == "3.140"
    assert row[1].is_nan()
    assert row[2] == decimal.Decimal("1234.56")
    assert row[3] == 1.5  # floats never go to the callable
    assert seen == ["3.140", "NaN", "1234.56"]


def test_decimal_callable_that_raises(cnx):
    def dec(text):
        raise ZeroDivisionError(text)
    _pg.set_decimal(dec)
    with pytest.raises(ZeroDivisionError, match="2.5"):
        cnx.query("select 2.5::numeric").getresult()


def test_decimal_callable_that_clears_itself(cnx):
    class Once:
        def __call__(self, text):
            _pg.set_decimal(None)  # drops the last reference to this object
            return "called:" + text
    _pg.set_decimal(Once())
    rows = cnx.query("select x::numeric from generate_series(1, 3) x").getresult()
    assert rows == [("called:1",), (2.0,), (3.0,)]


@pytest.mark.parametrize("mark, sql, expected", [
    (".", "select 1234.56::money", 1234.56),
    (".", "select (-5)::money", -5.0),
    (".", "select (-1234.56)::money", -1234.56),
    (".", "select 92233720368547758.07::money", 92233720368547758.07),
    # The C locale writes "$1,234.56": with a comma as the mark the comma is
    # the decimal point and the full stop is dropped.
    (",", "select 1234.56::money", 1.23456),
])
def test_money_filter(cnx, mark, sql, expected):
    _pg.set_decimal_point(mark)
    assert one(cnx, sql) == expected


@pytest.mark.parametrize("locale, mark, value", [
    ("de_DE.UTF-8", ",", -1234.56),
    ("en_US.UTF-8", ".", -1234.56),
])
def test_money_in_other_monetary_locales(cnx, locale, mark, value):
    try:
        cnx.query(f"set lc_monetary to '{locale}'")
    except _pg.DataError:
        pytest.skip(f"server has no locale {locale}")
    _pg.set_decimal_point(mark)
    assert one(cnx, f"select {value}::money") == value


@pytest.mark.parametrize("output", ["hex", "escape"])
def test_bytea_in_both_output_forms(cnx, output):
    cnx.query(f"set bytea_output to {output}")
    data = bytes(range(256))
    assert cnx.query("select $1::bytea", ["\\x" + data.hex()]).getresult() == [(data,)]
    assert one(cnx, "select ''::bytea") == b""
    assert one(cnx, "select 'a\\000b'::bytea") == b"a\x00b"


@pytest.fixture
def ascii_cnx(cnx):
    """A connection whose client encoding passes the server's UTF-8 bytes
    through unchanged, so non-ASCII text cannot be decoded."""
    cnx.query("set client_encoding to 'SQL_ASCII'")
    return cnx


def test_undecodable_text_becomes_bytes(ascii_cnx):
    assert ascii_cnx.query("select chr(233), 'ok'::text, array[chr(233), 'a']").getresult() == [
        ("é".encode(), "ok", ["é".encode(), "a"])]


def test_undecodable_json_raises_only_when_decoded(ascii_cnx):
    sql = "select to_json(chr(233))"
    assert ascii_cnx.query(sql).getresult() == [('"é"'.encode(),)]  # plain text without a decoder
    _pg.set_jsondecode(json.loads)
    with pytest.raises(UnicodeDecodeError):
        ascii_cnx.query(sql).getresult()


def test_json_decoder_removed_mid_call_gives_str(cnx):
    def decoder(text):
        _pg.set_jsondecode(None)
        return json.loads(text)
    _pg.set_jsondecode(decoder)
    rows = cnx.query("select '[1, 2]'::json from generate_series(1, 2)").getresult()
    assert rows == [([1, 2],), ("[1, 2]",)]


def test_jsondecode_that_raises(cnx):
    def bad(text):
        raise KeyError(text)
    _pg.set_jsondecode(bad)
    with pytest.raises(KeyError):
        cnx.query("select '1'::jsonb").getresult()


@pytest.fixture(scope="module")
def shared_cnx():
    c = _pg.connect()
    yield c
    c.close()


@pytest.mark.parametrize("text", [
    "9007199254740993", "9007199254740995", "0.1000000000000000055511151231257827",
    "179769313486231570000000000000000000000000000000000000000000000",
    "0.00000000000000000000000000000000000000000000000000000001",
    "123456789012345678901234567890.123456789012345678901234567",
    "-0.000", "+1.5",
])
def test_numeric_texts_become_the_nearest_float(shared_cnx, text):
    value, server_text = shared_cnx.query("select $1::numeric, $1::numeric::text", [text]).getresult()[0]
    assert value == float(server_text)
    assert math.copysign(1, value) == math.copysign(1, float(server_text))


@settings(max_examples=200, deadline=None)
@given(st.integers(-10**40, 10**40), st.integers(0, 45))
def test_random_numerics_become_the_nearest_float(shared_cnx, digits, scale):
    text = str(decimal.Decimal(digits).scaleb(-scale))
    value, server_text = shared_cnx.query("select $1::numeric, $1::numeric::text", [text]).getresult()[0]
    assert value == float(server_text)


@settings(max_examples=200, deadline=None)
@given(st.floats(allow_nan=False))
def test_floats_round_trip(shared_cnx, number):
    assert shared_cnx.query("select $1::float8", [repr(number)]).getresult() == [(number,)]
