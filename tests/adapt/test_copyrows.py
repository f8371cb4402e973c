"""copy_format_rows(): Python rows as COPY text, checked through a real COPY."""

import datetime
import decimal
import ipaddress
import uuid

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import _pg

D = decimal.Decimal


def copy_in(cnx, table, data):
    src = cnx.source()
    src.execute(f"copy {table} from stdin")
    src.putdata(data)
    src.putdata(None)


COLUMNS = [
    ("int8", 5, "5"),
    ("numeric", 2**80, str(2**80)),
    ("numeric", D("-1.50"), "-1.50"),
    ("float8", float("-inf"), "-Infinity"),
    ("float8", 0.1, "0.1"),
    ("bool", True, "true"),
    ("text", "tab\there\nnew\rcr\\back é", "tab\there\nnew\rcr\\back é"),
    ("text", "", ""),
    ("text", None, None),
    ("bytea", b"\x00\t\n\\\xff", "\\x00090a5cff"),
    ("date", datetime.date(2024, 2, 29), "2024-02-29"),
    ("timestamp", datetime.datetime(2024, 1, 2, 3, 4, 5, 6), "2024-01-02 03:04:05.000006"),
    ("timestamptz", datetime.datetime(2024, 1, 2, 3, tzinfo=datetime.timezone(datetime.timedelta(hours=-2))),
     "2024-01-02 05:00:00+00"),
    ("time", datetime.time(23, 59, 59), "23:59:59"),
    ("interval", datetime.timedelta(days=2, seconds=3), "2 days 00:00:03"),
    ("uuid", uuid.UUID(int=255), "00000000-0000-0000-0000-0000000000ff"),
    ("inet", ipaddress.ip_interface("192.168.1.5/24"), "192.168.1.5/24"),
    ("cidr", ipaddress.ip_network("192.168.0.0/16"), "192.168.0.0/16"),
    ("jsonb", {"k": "line\nbreak\ttab\\"}, '{"k": "line\\nbreak\\ttab\\\\"}'),
    ("int8[]", [[1, None], [3, 4]], "{{1,NULL},{3,4}}"),
    ("text[]", ["a\tb", 'q"', None, "\\"], '{"a\tb","q\\"",NULL,"\\\\"}'),
    ("bytea[]", [b"\x01", None], '{"\\\\x01",NULL}'),
]


@pytest.fixture
def wide(cnx):
    cnx.query("set timezone to 'UTC'")
    cols = ", ".join(f"c{i} {typ}" for i, (typ, _, _) in enumerate(COLUMNS))
    cnx.query(f"create temp table wide ({cols})")
    return cnx


def test_every_type_round_trips_through_copy(wide):
    row = tuple(value for _, value, _ in COLUMNS)
    copy_in(wide, "wide", _pg.copy_format_rows([row, list(row)]))
    texts = ", ".join(f"c{i}::text" for i in range(len(COLUMNS)))
    expected = tuple(text for _, _, text in COLUMNS)
    assert wide.query(f"select {texts} from wide").getresult() == [expected, expected]


def test_lines_are_tab_separated_and_escaped():
    assert _pg.copy_format_rows([(1, None, "a\tb\\"), (), (b"\x00",)]) == b"1\t\\N\ta\\\tb\\\\\n\n\\\\x00\n"
    assert _pg.copy_format_rows([]) == b""
    assert _pg.copy_format_rows(iter([("é", True, 1.5)])) == "é\tt\t1.5\n".encode()


def test_bytes_with_every_byte_value(cnx):
    cnx.query("create temp table blobs (b bytea)")
    data = [(bytes(range(256)),), (b"",), (bytearray(b"\x00\x00"),)]
    copy_in(cnx, "blobs", _pg.copy_format_rows(data))
    assert cnx.query("select b from blobs").getresult() == [(bytes(range(256)),), (b"",), (b"\x00\x00",)]


def test_many_rows(cnx):
    cnx.query("create temp table many (i int8, s text)")
    copy_in(cnx, "many", _pg.copy_format_rows((i, f"s\t{i}") for i in range(20_000)))
    assert cnx.query("select count(*), sum(i), sum(length(s)) from many").getresult() == [
        (20_000, sum(range(20_000)), sum(len(f"s\t{i}") for i in range(20_000)))]


def test_adapters_are_applied():
    class Money:
        pass

    assert _pg.copy_format_rows([(Money(), 1)], {Money: lambda v: D("9.99")}) == b"9.99\t1\n"


@pytest.mark.parametrize("rows, adapters, error, match", [
    ([("a\x00b",)], None, ValueError, "NUL"),
    ([(object(),)], None, _pg.ProgrammingError, "cannot adapt type 'object'"),
    (["abc"], None, TypeError, "sequences"),
    ([5], None, TypeError, "sequences"),
    (5, None, TypeError, "not iterable"),
    ([(1,)], [], TypeError, "mapping"),
    ([(1,)], {int: lambda v: 1 / 0}, ZeroDivisionError, "division"),
])
def test_bad_rows(rows, adapters, error, match):
    with pytest.raises(error, match=match):
        _pg.copy_format_rows(rows, adapters)


def test_self_referencing_row_value():
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        _pg.copy_format_rows([(loop,)])


def test_typed_calls_run_after_a_source_copy(cnx):
    cnx.query("create temp table after (v int8)")
    copy_in(cnx, "after", _pg.copy_format_rows([(1,), (2,)]))
    assert _pg.typed_execute(cnx, "select count(*) from after").fetch() == [(2,)]
    copy_in(cnx, "after", _pg.copy_format_rows([(3,)]))
    assert _pg.typed_executemany(cnx, "insert into after values ($1)", [(4,), (5,)]) == 2
    assert cnx.query("select sum(v) from after").getresult() == [(15,)]


text = st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\x00"))
row = st.tuples(st.one_of(st.none(), text), st.one_of(st.none(), st.binary()),
                st.lists(st.one_of(st.none(), text), max_size=4), st.integers(-2**63, 2**63 - 1))


@settings(max_examples=100, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(rows=st.lists(row, max_size=5))
def test_rows_come_back_as_written(cnx, rows):
    cnx.query("create temp table if not exists prop (t text, b bytea, a text[], i int8)")
    cnx.query("truncate prop")
    copy_in(cnx, "prop", _pg.copy_format_rows(rows))
    assert _pg.typed_query(cnx, "select * from prop").fetch() == rows


def test_text_in_the_client_encoding_of_the_connection_given(cnx):
    cnx.query("set client_encoding to 'LATIN1'")
    assert _pg.copy_format_rows([("café", ["é"])], None, cnx) == 'café\t{"é"}\n'.encode("latin1")
    assert _pg.copy_format_rows([("café",)], None, None) == "café\n".encode()
    with pytest.raises(UnicodeEncodeError):
        _pg.copy_format_rows([("€",)], None, cnx)
    with pytest.raises(TypeError, match="expects a Connection"):
        _pg.copy_format_rows([], None, "cnx")
    cnx.close()
    with pytest.raises(TypeError, match="Connection is not valid"):
        _pg.copy_format_rows([], None, cnx)
