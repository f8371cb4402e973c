"""Array literals: the module function cast_array() and array columns."""
import decimal
import json

import pytest
from hypothesis import given, settings, strategies as st

import _pg

D16 = "{" * 16 + "1" + "}" * 16


def nested(value, depth):
    for _ in range(depth):
        value = [value]
    return value


@pytest.mark.parametrize("text, expected", [
    ("{1,2,3}", ["1", "2", "3"]),
    ("{}", []),
    ("{ }", []),
    ("  {1}  ", ["1"]),
    ("{{1,2},{3,4}}", [["1", "2"], ["3", "4"]]),
    ("{{1,2},{3}}", [["1", "2"], ["3"]]),
    ("{{},{}}", [[], []]),
    ("{ a b , c }", ["a b", "c"]),
    ('{"a b","c\\"d"}', ["a b", 'c"d']),
    ('{NULL,null,"NULL",NULLx,nUlL}', [None, None, "NULL", "NULLx", None]),
    ("{N\\ULL}", ["NULL"]),
    ("{a\\,b,c\\\\d}", ["a,b", "c\\d"]),
    ("{a\\ }", ["a "]),
    ("{a \\ }", ["a  "]),
    ('{"a" ,  "b"  }', ["a", "b"]),
    ('{""}', [""]),
    ('{"a""b"}', "Unexpected end of array"),
    ('{"\\\\\\""}', ['\\"']),
    ("{1,}", ["1"]),
    ("{\t1\n}", ["\t1\n"]),
    ("{é,ü€}", ["é", "ü€"]),
    ("{{1},{2},}", "Subarray expected but not found"),
    ("{,1}", "Unexpected end of array"),
    ("{1,,2}", "Unexpected end of array"),
    ("[1:3]={1,2,3}", ["1", "2", "3"]),
    ("[0:2]={1,2,3}", ["1", "2", "3"]),
    ("[-1:1]={1,2,3}", ["1", "2", "3"]),
    ("[ 1:3] = {1,2,3}", ["1", "2", "3"]),
    ("[+1:-3]={1}", ["1"]),
    ("[1:2][1:2]={{1,2},{3,4}}", [["1", "2"], ["3", "4"]]),
    ("[1:2]={{1},{2}}", "Array dimensions do not match content"),
    ("[1 :2]={1}", "Invalid array dimensions"),
    ("[1:2]{1}", "Invalid array dimensions"),
    ("[1:1] [1:1]={{1}}", [["1"]]),
    ("[:2]={1}", "Invalid array dimensions"),
    ("[1:2", "Invalid array dimensions"),
    ("[1:2]", "Invalid array dimensions"),
    ("[1:2]=", "Array must start with a left brace"),
    ("[1:2]=  ", "Array must start with a left brace"),
    (D16, nested("1", 16)),
    ("{" + D16 + "}", "Array is too deeply nested"),
    ("{{1},2}", "Subarray expected but not found"),
    ("{1,{2}}", "Subarray found where not expected"),
    ("{{{1}},{2}}", "Subarray must start with a left brace"),
    ("{{1}}x", "Unexpected characters after end of array"),
    ("{1} }", "Unexpected characters after end of array"),
    ('{"a"x}', "Unexpected end of array"),
    ('{a"b"}', "Unexpected end of array"),
    ('{"a', "Unexpected end of array"),
    ('{"a\\', "Unexpected end of array"),
    ('{"a"', "Unexpected end of array"),
    ("{1,2", "Unexpected end of array"),
    ("{a\\", "Unexpected end of array"),
    ("{NULL", "Unexpected end of array"),
    ("{", "Unexpected end of array"),
    ("{{1}", "Unexpected end of array"),
    ("{{1} x}", "Unexpected end of array"),
    ("", "Array must start with a left brace"),
    ("   ", "Array must start with a left brace"),
    ("1,2", "Array must start with a left brace"),
])
def test_literals(text, expected):
    if isinstance(expected, str):
        with pytest.raises(ValueError) as info:
            _pg.cast_array(text)
        assert str(info.value) == expected
    else:
        assert _pg.cast_array(text) == expected


def test_bytes_give_bytes_elements():
    assert _pg.cast_array(b"{1,NULL,\"\xff\\\"\"}") == [b"1", None, b'\xff"']


@pytest.mark.parametrize("delim, text, expected", [
    (b";", "{1;2,3}", ["1", "2,3"]),
    (b"\0", "{1,2}", ["1", "2"]),
    (b" ", "{a b  c}", ["a", "b", "c"]),
    (b"[", "{a[b}", ["a", "b"]),
    (b"{", "{1}", "Invalid array delimiter"),
    (b"}", "{1}", "Invalid array delimiter"),
    (b"\\", "{1}", "Invalid array delimiter"),
])
def test_delimiters(delim, text, expected):
    if isinstance(expected, str):
        with pytest.raises(ValueError, match=expected):
            _pg.cast_array(text, delim=delim)
    else:
        assert _pg.cast_array(text, None, delim) == expected


def test_cast_function_skips_nulls():
    assert _pg.cast_array("{1,NULL,3}", cast=int) == [1, None, 3]
    assert _pg.cast_array(b"{{1},{2}}", bytes.decode) == [["1"], ["2"]]


def test_cast_function_errors_end_the_parse():
    with pytest.raises(ValueError, match="invalid literal"):
        _pg.cast_array("{1,x}", int)


@pytest.mark.parametrize("args, message", [
    ((5,), "Function cast_array() expects a string as first argument"),
    ((bytearray(b"{1}"),), "Function cast_array() expects a string as first argument"),
    ((5, 5, b"{"), "Function cast_array() expects a string as first argument"),
    (("{1}", 5, b"{"), "Function cast_array() expects a callable as second argument"),
])
def test_argument_errors_in_order(args, message):
    with pytest.raises(TypeError) as info:
        _pg.cast_array(*args)
    assert str(info.value) == message


def test_str_subclass_and_surrogates():
    class S(str):
        pass
    assert _pg.cast_array(S("{é}")) == ["é"]
    assert _pg.cast_array(S("{a,b}")) == ["a", "b"]
    with pytest.raises(UnicodeEncodeError):
        _pg.cast_array("{\ud800}")


# ---- array columns of real results ----

@pytest.mark.parametrize("sql, expected", [
    ("select '{1,2,3}'::int4[]", [1, 2, 3]),
    ("select '{{1,2},{3,4}}'::int2[]", [[1, 2], [3, 4]]),
    ("select '[0:2]={1,2,3}'::int4[]", [1, 2, 3]),
    ("select '[0:1][1:1]={{1},{2}}'::int8[]", [[1], [2]]),
    ("select array[9223372036854775807, null]::int8[]", [9223372036854775807, None]),
    ("select '{}'::int4[]", []),
    ("select '{1.5,-Infinity,1e-5}'::float8[]", [1.5, float("-inf"), 1e-05]),
    ("select '{0.5}'::float4[]", [0.5]),
    ("select '{t,f,null}'::bool[]", [True, False, None]),
    ("""select array['a b', 'c"d', 'e\\f', 'NULL', '', ' x ', '{}', null]""",
     ["a b", 'c"d', "e\\f", "NULL", "", " x ", "{}", None]),
    ("select array['hi'::bytea, '\\x00ff'::bytea]", [b"hi", b"\x00\xff"]),
    ("select '{{{{{{1}}}}}}'::int4[]", nested(1, 6)),
    ("select '{1.25}'::numeric[]", [1.25]),
    ("select array['abc'::name, 'd'::varchar, 'e'::bpchar]", ["abc", "d", "e"]),
    ("select '{4294967295}'::oid[]", [4294967295]),
])
def test_array_columns(cnx, sql, expected):
    assert cnx.query(sql).getresult() == [(expected,)]


def test_nan_in_float_array(cnx):
    (value,), = cnx.query("select '{NaN}'::float8[]").getresult()
    assert value[0] != value[0]


def test_numeric_array_with_decimal_callable(cnx):
    _pg.set_decimal(decimal.Decimal)
    assert cnx.query("select '{1.10,NaN}'::numeric[]").getresult()[0][0][0] == decimal.Decimal("1.10")


@pytest.mark.parametrize("mark, expected", [(".", [1234.5, -2.0]), (",", [1.2345, -200.0])])
def test_money_array(cnx, mark, expected):
    _pg.set_decimal_point(mark)
    assert cnx.query("select array[1234.5::money, (-2)::money]").getresult() == [(expected,)]


def test_bool_array_as_text(cnx):
    _pg.set_bool(False)
    assert cnx.query("select '{t,f}'::bool[]").getresult() == [(["t", "f"],)]


def test_box_array_with_semicolon(cnx):
    (text,), = cnx.query("select array['(1,2),(0,0)'::box, '(3,3),(2,2)'::box]").getresult()
    # box[] is not a known array type: its text comes back as is.
    assert text == "{(1,2),(0,0);(3,3),(2,2)}"
    assert _pg.cast_array(text, delim=b";") == ["(1,2),(0,0)", "(3,3),(2,2)"]


# ---- the server's text form agrees with its JSON form ----

element = st.one_of(st.none(), st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\0"),
                                        max_size=8))


def literal(value):
    if isinstance(value, list):
        return "{" + ",".join(literal(v) for v in value) + "}"
    if value is None:
        return "NULL"
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


@pytest.fixture(scope="module")
def shared_cnx():
    c = _pg.connect()
    yield c
    c.close()


@settings(max_examples=150, deadline=None)
@given(st.one_of(st.lists(element, max_size=6),
                 st.integers(1, 3).flatmap(lambda n: st.lists(st.lists(element, min_size=n, max_size=n),
                                                              min_size=1, max_size=3))))
def test_text_form_matches_json_form(shared_cnx, value):
    rows = shared_cnx.query("select v, v::text, array_to_json(v)::text from (select $1::text[] as v) s",
                            [literal(value)]).getresult()
    parsed, text, as_json = rows[0]
    assert parsed == _pg.cast_array(text) == json.loads(as_json)


# Literals as the server writes them are read by a quicker scan than the
# rest; a space after the opening brace sends the same literal through the
# general one. Both must agree on every value and on every error, including
# the errors of each literal cut short.
flat_element = st.one_of(
    st.none(), st.integers(-2**63, 2**63 - 1).map(str),
    st.sampled_from(["", "NULL", "null", "a b", '"', "\\", ",", "{x}", "t", "f", "1e5", "-0", "+7", "1.5"]),
    st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\0"), max_size=6))


def server_literal(elements):
    def quote(e):
        if e is None:
            return "NULL"
        if e and not any(c in e for c in ' ",\\{}') and e.lower() != "null":
            return e
        return '"' + e.replace("\\", "\\\\").replace('"', '\\"') + '"'
    return "{" + ",".join(quote(e) for e in elements) + "}"


def outcome(func):
    try:
        return "value", func()
    except Exception as e:  # noqa: BLE001 - the error itself is compared
        return "error", type(e), str(e)


@settings(max_examples=200, deadline=None)
@given(st.lists(flat_element, max_size=6))
def test_server_form_and_general_scan_agree(shared_cnx, elements):
    text = server_literal(elements)
    for cut in range(len(text) + 1):
        head = text[:cut]
        spaced = "{ " + head[1:] if head.startswith("{") else head
        assert outcome(lambda: _pg.cast_array(head)) == outcome(lambda: _pg.cast_array(spaced))
    for typ in ("int8", "float8", "bool"):
        try:
            value, out = shared_cnx.query(f"select $1::{typ}[], $1::{typ}[]::text", [text]).getresult()[0]
        except _pg.DataError:
            continue
        cast = {"int8": int, "float8": float, "bool": lambda t: t == "t"}[typ]
        assert repr(value) == repr(_pg.cast_array(out, cast))  # repr: nan equals no nan
