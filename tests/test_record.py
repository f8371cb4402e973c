import json
import sys

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import _pg

cast_record = _pg.cast_record


def f(v):
    return ("f", v)


def g(v):
    return ("g", v)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("(1,2,3)", ("1", "2", "3")),
        (b"(1,2,3)", (b"1", b"2", b"3")),
        ("()", (None,)),
        ("(,)", (None, None)),
        ("(1,)", ("1", None)),
        ("( 1 , 2 )", (" 1 ", " 2 ")),
        ("  (1)  ", ("1",)),
        (r'("a,b","c""d",e\,f)', ("a,b", 'c"d', "e,f")),
        ('(a"b,c"d)', ("ab,cd",)),
        ('(a""b)', ("ab",)),
        ('("a""b")', ('a"b',)),
        ('("")', ("",)),
        ('("a"b)', ("ab",)),
        (r'("a\"b")', ('a"b',)),
        (r"(\\)", ("\\",)),
        ('("(x)",")")', ("(x)", ")")),
        ('(""""," ")', ('"', " ")),
        ("(€,ü)", ("€", "ü")),
        (b'(\xe9,"\\\xe9")', (b"\xe9", b"\xe9")),
    ],
)
def test_record_literals(text, expected):
    assert cast_record(text) == expected


@pytest.mark.parametrize(
    "text, message",
    [
        (r"(a\)", "Unexpected end of record"),
        ("(1", "Unexpected end of record"),
        ("(1,", "Unexpected end of record"),
        ("(", "Unexpected end of record"),
        ('("a"', "Unexpected end of record"),
        ('("a', "Unexpected end of record"),
        ("(a\\", "Unexpected end of record"),
        ("(1) x", "Unexpected characters after end of record"),
        ("(1)(2)", "Unexpected characters after end of record"),
        ("", "Record must start with a left parenthesis"),
        ("   ", "Record must start with a left parenthesis"),
        ("x(1)", "Record must start with a left parenthesis"),
        ("\t(1)", "Record must start with a left parenthesis"),
    ],
)
def test_malformed_records(text, message):
    with pytest.raises(ValueError, match=r"^" + message.replace("(", r"\(") + "$"):
        cast_record(text)
    with pytest.raises(ValueError):
        cast_record(text.encode())


@pytest.mark.parametrize(
    "text, delim, expected",
    [
        ("(1;2,3)", b";", ("1", "2,3")),
        ("(1\x002)", b"\x00", ("1\x002",)),  # a zero byte means ','
        ("(1,2)", b"\x00", ("1", "2")),
        ("(a b)", b" ", ("a", "b")),
        ('(a"b)', b'"', ("a", "b")),  # the delimiter wins over a quote
    ],
)
def test_delimiter(text, delim, expected):
    assert cast_record(text, delim=delim) == expected


def test_keyword_arguments():
    assert cast_record(delim=b";", cast=int, string="(1;2)") == (1, 2)


@pytest.mark.parametrize("kwargs", [{"delim": b";;"}, {"delim": ";"}, {"delim": 1}, {"sep": b","}])
def test_argument_parser_errors(kwargs):
    with pytest.raises(TypeError):
        cast_record("(1)", **kwargs)


@pytest.mark.parametrize("delim", [b"(", b")", b"\\"])
def test_invalid_delimiter(delim):
    with pytest.raises(ValueError, match="^Invalid record delimiter$"):
        cast_record("(1)", None, delim)


@pytest.mark.parametrize(
    "text, cast, expected",
    [
        ("(1,,3)", f, (f("1"), None, f("3"))),
        ("(1,2,3)", [f, None, g], (f("1"), "2", g("3"))),
        ("(1,2,3)", (f, None, g), (f("1"), "2", g("3"))),
        ("(,,)", [f, None, g], (None, None, None)),
        ("(1,2,3)", [], ("1", "2", "3")),
        ("(1,2,3)", (), ("1", "2", "3")),
        ("(1,2,3)", None, ("1", "2", "3")),
        ("(1,2,3)", int, (1, 2, 3)),
        (b"(1,2)", [bytes.decode, None], ("1", b"2")),
    ],
)
def test_casts(text, cast, expected):
    assert cast_record(text, cast) == expected


@pytest.mark.parametrize(
    "text, cast, message",
    [
        ("(1,2)", [f, None, g], "Too few columns"),
        ("()", [f, None], "Too few columns"),
        ("(1,2,3,4)", [f, None, g], "Too many columns"),
        ("(1,2) x", [f, None, g], "Unexpected characters after end of record"),
        ("(1,2,3,4", [f, None, g], "Too many columns"),
    ],
)
def test_column_count(text, cast, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        cast_record(text, cast)


def test_too_many_columns_stops_before_converting_more():
    seen = []
    with pytest.raises(ValueError, match="^Too many columns$"):
        cast_record("(1,2,3)", [seen.append, seen.append])
    assert seen == ["1", "2"]


def test_callable_list_subclass_is_one_function():
    class CallableList(list):
        def __call__(self, v):
            return v * 2

    assert cast_record("(a,b)", CallableList([None])) == ("aa", "bb")


@pytest.mark.parametrize("cast", [5, "f", {f: 1}])
def test_cast_of_wrong_type(cast):
    with pytest.raises(
        TypeError,
        match=r"^Function cast_record\(\) expects a callable or tuple or list of callables as second argument$",
    ):
        cast_record("(1,2,3)", cast)


@pytest.mark.parametrize("string", [None, 1, bytearray(b"(1)"), ["(1)"]])
def test_string_of_wrong_type(string):
    with pytest.raises(TypeError, match=r"^Function cast_record\(\) expects a string as first argument$"):
        cast_record(string)


def test_string_is_checked_before_cast_and_delimiter():
    with pytest.raises(TypeError, match="first argument"):
        cast_record(1, 5, b"(")
    with pytest.raises(TypeError, match="second argument"):
        cast_record("(1)", 5, b"(")


def test_str_and_bytes_subclasses():
    class S(str):
        pass

    class B(bytes):
        pass

    assert cast_record(S("(a,é)")) == ("a", "é")
    assert cast_record(B(b"(a)")) == (b"a",)


def test_undecodable_field_stays_bytes():
    # A delimiter byte inside a multi-byte character splits it: the second
    # field is not valid UTF-8 and comes back as its bytes.
    assert cast_record("(a\u00e9)", delim=b"\xc3") == ("a", b"\xa9")


def test_str_that_cannot_be_encoded():
    with pytest.raises(UnicodeEncodeError):
        cast_record("(\ud800)")


class Boom(Exception):
    pass


def boom(v):
    raise Boom(v)


@pytest.mark.parametrize("cast", [boom, [None, boom], (None, 5)])
def test_exception_from_cast_ends_parse(cast):
    with pytest.raises((Boom, TypeError)):
        cast_record("(1,2,3)", cast)


def test_cast_that_shrinks_its_own_list():
    casts = []

    def shrink(v):
        casts.clear()
        return v

    casts.extend([shrink, None, None])
    with pytest.raises(IndexError):
        cast_record("(1,2,3)", casts)


def test_failed_parse_releases_collected_values():
    marker = object()
    before = sys.getrefcount(marker)
    for _ in range(100):
        with pytest.raises(ValueError):
            cast_record("(1,2", lambda v: marker)
    assert sys.getrefcount(marker) == before


def test_long_field_with_escapes():
    text = "(" + '"' + 'x""\\\\' * 10000 + '"' + ",y)"
    assert cast_record(text) == ('x"\\' * 10000, "y")


# Round trip through the server: a row of text fields sent as ROW(...) gives
# the same tuple from its text form as from to_json.

field = st.none() | st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\x00"), max_size=12)


@pytest.fixture(scope="module")
def text_rows():
    cnx = _pg.connect()
    yield cnx
    cnx.close()


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(field, min_size=1, max_size=6))
def test_row_text_form_matches_to_json(text_rows, fields):
    row = ",".join(f"${i}::text" for i in range(1, len(fields) + 1))
    sql = f"select row({row})::text, to_json(row({row}))::text"
    text, as_json = text_rows.query(sql, fields).getresult()[0]
    assert cast_record(text) == tuple(json.loads(as_json).values())
    assert cast_record(text.encode()) == tuple(
        None if v is None else v.encode() for v in json.loads(as_json).values()
    )
