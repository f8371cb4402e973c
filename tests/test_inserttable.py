"""Connection.inserttable(): loading Python rows into a table through COPY."""

import decimal
import random
import struct
import threading

import pytest

import _pg

ARGS = "Method inserttable() expects a string and a list as arguments"
DATA = "Method inserttable() expects some kind of array as second argument"
ROW = "Second arg must contain some kind of arrays"
SIZE = "Arrays contained in second arg must have same size"
EMPTY = "Arrays contained in second arg must not be empty"


@pytest.fixture(autouse=True)
def sink(cnx):
    """A table without columns that count() inserts into."""
    cnx.query("create temp table sink ()")


def count(cnx, sql, params=()):
    """The number of rows a SELECT gives, read from the count of an INSERT."""
    return int(cnx.query(f"insert into sink select from ({sql}) q", list(params)))


def assert_stored(cnx, table, columns, rows):
    """The table holds exactly `rows`, compared as text (None for NULL)."""
    assert count(cnx, f"select 1 from {table}") == len(rows)
    texts = ", ".join(f"{c}::text" for c in columns)
    marks = ", ".join(f"${k + 1}::text" for k in range(len(columns)))
    for row in rows:
        sql = f"select 1 from {table} where ({texts}) is not distinct from ({marks})"
        assert count(cnx, sql, row) == rows.count(row), row


@pytest.fixture
def table(cnx):
    """A temporary table (n int, v text)."""
    cnx.query("create temp table t (n int, v text)")
    return "t"


class TabbedInt(int):
    def __str__(self):
        return "4\t2"


class Odd:
    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


# (value, text stored in a text column)
ROUND_TRIP = [
    (None, None),
    ("", ""),
    (b"", ""),
    ("plain", "plain"),
    ("tab\there", "tab\there"),
    ("new\nline", "new\nline"),
    ("back\\slash \\N \\.", "back\\slash \\N \\."),
    ("carriage\rreturn\r\n", "carriage\rreturn\r\n"),
    ("\\N", "\\N"),
    ("Grüße, 日本語, 🐍", "Grüße, 日本語, 🐍"),
    ("\xa0\xff\t\\ latin-1 range", "\xa0\xff\t\\ latin-1 range"),
    ("\u0800\uffff\n\U00010000\U0010ffff\r", "\u0800\uffff\n\U00010000\U0010ffff\r"),
    ("\x01\x08\x0b\x0c\x1b\x7f", "\x01\x08\x0b\x0c\x1b\x7f"),
    ("a long text with a tab near the end\t!", "a long text with a tab near the end\t!"),
    (b"caf\xc3\xa9\t\\", "café\t\\"),
    (bytearray(b"caf\xc3\xa9\t\\"), "café\t\\"),
    (memoryview(b"caf\xc3\xa9\n\\"), "café\n\\"),
    (memoryview(b"-a-\t-b")[1::2], "a\tb"),
    (0, "0"),
    (-42, "-42"),
    (2**63 - 1, str(2**63 - 1)),
    (-(2**63), str(-(2**63))),
    (2**70, str(2**70)),
    (True, "True"),
    (False, "False"),
    (1.5, "1.5"),
    (0.1, "0.1"),
    (-0.0, "-0.0"),
    (1e100, "1e+100"),
    (3.0, "3.0"),
    (TabbedInt(7), "4\t2"),
    (decimal.Decimal("1.50"), "Decimal('1.50')"),
    (Odd("line\nwith\ttab\\"), "line\nwith\ttab\\"),
]


@pytest.mark.parametrize("value, text", ROUND_TRIP)
def test_value_is_stored_exactly(cnx, table, value, text):
    assert cnx.inserttable(table, [(1, value), [2, "after"]]) is None
    assert_stored(cnx, table, ["n", "v"], [("1", text), ("2", "after")])


def test_typed_columns_take_the_text_of_each_value(cnx):
    cnx.query("create temp table typed (i int8, f float8, b bool, s text)")
    cnx.inserttable("typed", ((2**62, 2.5e-300, True, "x"), [-1, float("inf"), False, None]))
    assert count(cnx, "select 1 from typed where i = 2^62::int8 and f = 2.5e-300 and b and s = 'x'") == 1
    assert count(cnx, "select 1 from typed where i = -1 and f = 'infinity' and not b and s is null") == 1


def test_buffers_fill_a_bytea_column_like_bytes(cnx):
    cnx.query("create temp table blobs (b bytea)")
    cnx.inserttable("blobs", [(b"\\x00ff",), (bytearray(b"\\x00ff"),), (memoryview(b"\\x00ff"),)])
    assert cnx.query("select b from blobs").getresult() == [(b"\x00\xff",)] * 3


def test_floats_are_written_as_their_repr(cnx):
    rng = random.Random(20261222)
    values = [struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0] for _ in range(20000)]
    values += [i / 7 for i in range(-2000, 2000)]
    values += [rng.randrange(10**6) * 10.0**rng.randrange(-30, 30) for _ in range(5000)]
    values += [s * 10.0**e for e in range(-325, 309) for s in (1, -1, 9.999999999999999)]
    values += [0.0, -0.0, 5e-324, 1e16, 1e15, 9999999999999998.0, 1e-4, 1e-5, float("nan"),
               float("inf"), float("-inf"), 1.7976931348623157e308, 2.2250738585072014e-308]
    cnx.query("create temp table reprs (written text, expected text)")
    cnx.inserttable("reprs", [(v, repr(v)) for v in values])
    assert count(cnx, "select 1 from reprs where written = expected") == len(values)


@pytest.mark.parametrize("data", [[], ()])
def test_empty_data_stores_nothing(cnx, table, data):
    assert cnx.inserttable(table, data) is None
    assert count(cnx, "select 1 from t") == 0
    assert cnx.transaction() == _pg.TRANS_IDLE


def test_rows_of_zero_values(cnx):
    cnx.query("create temp table empty_cols ()")
    cnx.inserttable("empty_cols", [(), [], ()])
    assert count(cnx, "select 1 from empty_cols") == 3


def test_row_without_values_into_one_column_stores_nothing(cnx):
    # An empty line would be read as one empty string.
    cnx.query("create temp table one (v text)")
    with pytest.raises(ValueError, match=f"^{EMPTY}$"):
        cnx.inserttable("one", [()])
    with pytest.raises(ValueError, match=f"^{EMPTY}$"):
        cnx.inserttable("one (v)", [[]])
    assert count(cnx, "select 1 from one") == 0
    assert cnx.transaction() == _pg.TRANS_IDLE


def test_many_rows_span_several_messages(cnx, table):
    rows = [(i, f"row {i}\t" * (i % 7)) for i in range(60000)]
    cnx.inserttable(table, rows)
    assert count(cnx, "select 1 from t") == 60000
    assert count(cnx, "select 1 from t where v = repeat('row ' || n || E'\\t', n % 7)") == 60000


@pytest.mark.parametrize("value", [
    "x" * 1_000_000,
    "a\tb\\c\nd\re" * 200_000,
    "é" * 500_000,
    "日\t本\\" * 250_000,
    "🐍\n" * 300_000,
], ids=["plain", "escapes", "latin-1", "two-byte", "four-byte"])
def test_long_value_is_stored_intact(cnx, table, value):
    cnx.inserttable(table, [(1, value), (2, "next")])
    assert count(cnx, "select 1 from t where n = 1 and v = $1", [value]) == 1
    assert count(cnx, "select 1 from t where n = 2 and v = 'next'") == 1


@pytest.mark.parametrize("args, message", [
    ((), ARGS),
    (("t",), ARGS),
    (("t", [], None), ARGS),
    ((b"t", []), ARGS),
    ((None, []), ARGS),
    (("t\0", []), ARGS),
    (("t\ud800", []), ARGS),
    (("t", {1: 2}), DATA),
    (("t", (r for r in [(1, "a")])), DATA),
    (("t", "ab"), DATA),
    (("t", None), DATA),
])
def test_bad_arguments_raise_before_anything_is_sent(cnx, table, args, message):
    with pytest.raises(TypeError) as info:
        cnx.inserttable(*args)
    assert str(info.value) == message
    assert cnx.transaction() == _pg.TRANS_IDLE


class Boom(Exception):
    pass


class Raises:
    def __repr__(self):
        raise Boom("no repr")


REJECTED = [
    ([(1, "a"), (2,)], TypeError, SIZE),
    ([(1, "a"), (2, "b", "c")], TypeError, SIZE),
    (["ab"], TypeError, ROW),
    ([(1, "a"), {2, "b"}], TypeError, ROW),
    ([(1, "a"), (2, Raises())], Boom, "no repr"),
    ([(1, "a"), (2, "nul\0inside")], ValueError, "Inserted value contains a NUL byte"),
    ([(1, "a"), (2, b"nul\0inside")], ValueError, "Inserted value contains a NUL byte"),
    ([(1, "a"), (2, bytearray(b"nul\0inside"))], ValueError, "Inserted value contains a NUL byte"),
    ([(1, "a"), (2, Odd("\0"))], ValueError, "Inserted value contains a NUL byte"),
    ([(1, "a"), (2, "\ud800")], UnicodeEncodeError, None),
    ([(1, "a"), (2, "é" * 40000 + "\udfff")], UnicodeEncodeError, None),
    ([(1, "a"), (2, "日本\0")], ValueError, "Inserted value contains a NUL byte"),
    ([()], ValueError, EMPTY),
    ([[], []], ValueError, EMPTY),
    ([(), (1, "a")], ValueError, EMPTY),
]


@pytest.mark.parametrize("data, error, message", REJECTED)
def test_rejected_row_ends_the_copy_and_stores_nothing(cnx, table, data, error, message):
    with pytest.raises(error) as info:
        cnx.inserttable(table, data)
    if message is not None:
        assert str(info.value) == message
    assert cnx.transaction() == _pg.TRANS_IDLE
    assert count(cnx, "select 1 from t") == 0
    cnx.inserttable(table, [(3, "c")])
    assert_stored(cnx, table, ["n", "v"], [("3", "c")])


def test_rejected_row_inside_a_transaction_fails_the_transaction(cnx, table):
    cnx.query("begin")
    cnx.inserttable(table, [(1, "kept until rollback")])
    with pytest.raises(TypeError):
        cnx.inserttable(table, [(2, "b"), (3,)])
    assert cnx.transaction() == _pg.TRANS_INERROR
    cnx.query("rollback")
    assert count(cnx, "select 1 from t") == 0


def test_data_refused_by_the_server_raises_ioerror(cnx, table):
    with pytest.raises(IOError) as info:
        cnx.inserttable(table, [(1, "a"), ("not a number", "b")])
    assert 'invalid input syntax for type integer: "not a number"' in str(info.value)
    assert info.value.sqlstate == "22P02"
    assert cnx.transaction() == _pg.TRANS_IDLE
    assert count(cnx, "select 1 from t") == 0


@pytest.mark.parametrize("name, sqlstate", [
    ("no_such_table", "42P01"),
    ("no_such_schema.t", "3F000"),
    ("t (n, no_such_column)", "42703"),
    ("x" * 100_000, "42P01"),
])
def test_refused_copy_statement_raises_the_server_error(cnx, table, name, sqlstate):
    with pytest.raises(_pg.ProgrammingError) as info:
        cnx.inserttable(name, [(1, "a")])
    assert info.value.sqlstate == sqlstate
    assert cnx.transaction() == _pg.TRANS_IDLE
    assert cnx.query("select 1") is not None


@pytest.fixture
def named_tables(cnx):
    """Tables whose names need quoting or folding, with a default column."""
    for name in ("lower", '"Mixed"', '"we""ird"', '"has space"'):
        cnx.query(f"create temp table {name} (a int default 7, \"B\" text, c text)")


FULL = (1, "x", "y")


@pytest.mark.parametrize("name, row, table, stored", [
    ("lower", FULL, "lower", ("1", "x", "y")),
    ("LOWER", FULL, "lower", ("1", "x", "y")),
    ("pg_temp.lower", FULL, "lower", ("1", "x", "y")),
    ("PG_TEMP.Lower", FULL, "lower", ("1", "x", "y")),
    ('"pg_temp"."lower"', FULL, "lower", ("1", "x", "y")),
    ('"Mixed"', FULL, '"Mixed"', ("1", "x", "y")),
    ('"we""ird"', FULL, '"we""ird"', ("1", "x", "y")),
    ('pg_temp."has space"', FULL, '"has space"', ("1", "x", "y")),
    ('lower ("B", c)', ("x", "y"), "lower", ("7", "x", "y")),
    ('lower(c,"B")', ("y", "x"), "lower", ("7", "x", "y")),
    ("lower ( c , a )", ("y", 2), "lower", ("2", None, "y")),
    ("lower\n(\tc,\r\na)", ("y", 2), "lower", ("2", None, "y")),
])
def test_accepted_table_names(cnx, named_tables, name, row, table, stored):
    cnx.inserttable(name, [row])
    assert_stored(cnx, table, ["a", '"B"', "c"], [stored])


@pytest.mark.parametrize("name", [
    "t from stdin; drop table canary; --",
    "t; drop table canary",
    "t (n); drop table canary",
    't" from stdin; drop table canary; --',
    "t -- comment",
    "t /* comment */",
    "",
    " t",
    "t ",
    "t (n) ",
    "1t",
    "$t",
    "t.",
    ".t",
    "pg_temp..t",
    "pg_temp . t",
    '"unterminated',
    '""',
    'a"b"',
    "t ()",
    "t (n,)",
    "t (,n)",
    "t (n v)",
    "t (n) x",
    "t (pg_temp.n)",
    "t (n",
    "t n)",
    "t[1]",
    "t'",
])
def test_refused_table_names_send_nothing(cnx, table, name):
    cnx.query("create temp table canary ()")
    with pytest.raises(ValueError) as info:
        cnx.inserttable(name, [(1, "a")])
    assert "Method inserttable() expects a table name" in str(info.value)
    assert count(cnx, "select 1 from pg_class where relname = 'canary'") == 1
    assert count(cnx, "select 1 from t") == 0


@pytest.mark.parametrize("encoding, value, text", [
    # in SJIS the second byte of this character is a backslash
    ("SJIS", "表\\示\t", "表\\示\t"),
    ("BIG5", "許功蓋\\", "許功蓋\\"),
    ("LATIN1", "café\t", "café\t"),
    ("LATIN1", Odd("é"), "é"),
    ("LATIN1", b"caf\xe9", "café"),
])
def test_values_go_out_in_the_client_encoding(cnx, table, encoding, value, text):
    cnx.query(f"set client_encoding = '{encoding}'")
    cnx.inserttable(table, [(1, value)])
    cnx.query("set client_encoding = 'UTF8'")
    assert_stored(cnx, table, ["n", "v"], [("1", text)])


def test_table_name_goes_out_in_the_client_encoding(cnx):
    cnx.query('create temp table "tâble" (v text)')
    cnx.query("set client_encoding = 'LATIN1'")
    cnx.inserttable("TâBLE", [("x",)])
    cnx.query("set client_encoding = 'UTF8'")
    assert count(cnx, 'select 1 from "tâble"') == 1


def test_closed_connection(cnx):
    cnx.close()
    with pytest.raises(TypeError, match="^Connection is not valid$"):
        cnx.inserttable("t", [])


@pytest.mark.parametrize("use", [lambda c: c.query("select 1"), lambda c: c.close(), lambda c: c.reset(),
                                 lambda c: c.source().execute("select 1")],
                         ids=["query", "close", "reset", "source"])
def test_value_using_the_connection_is_refused(cnx, table, use):
    class Sneaky:
        def __repr__(self):
            use(cnx)
            return "x"

    with pytest.raises(_pg.InternalError, match="in use"):
        cnx.inserttable(table, [(1, Sneaky())])
    assert cnx.transaction() == _pg.TRANS_IDLE
    assert count(cnx, "select 1 from t") == 0


def test_value_reading_the_connection_while_another_thread_closes_it(cnx, table):
    closed = threading.Event()
    seen = []

    def close():
        cnx.close()
        closed.set()

    class ClosesElsewhere:
        def __repr__(self):
            closer = threading.Thread(target=close)
            closer.start()
            # The close waits for the load; meanwhile the connection is
            # still there to be read.
            closer.join(0.3)
            seen.append((closed.is_set(), cnx.status, cnx.transaction()))
            return "x"

    cnx.inserttable(table, [(1, ClosesElsewhere())] + [(n, "y" * 100) for n in range(2, 3000)])
    assert closed.wait(10)
    assert seen == [(False, 1, _pg.TRANS_ACTIVE)]


def test_data_changed_while_it_is_read(cnx, table):
    data = []
    row = [1, None, "never read"]

    class ClearsData:
        def __repr__(self):
            data.clear()
            return "first"

    class ClearsRow:
        def __repr__(self):
            row.clear()
            return "x"

    data.extend([(1, ClearsData()), (2, "gone")])
    cnx.inserttable(table, data)
    assert_stored(cnx, table, ["n", "v"], [("1", "first")])

    cnx.query("create temp table three (a int, b text, c text)")
    row[1] = ClearsRow()
    with pytest.raises(TypeError, match=SIZE):
        cnx.inserttable("three", [row])
    assert cnx.transaction() == _pg.TRANS_IDLE


def test_threads_sharing_a_connection_take_turns(cnx, table):
    errors = []

    def load(start):
        try:
            for k in range(5):
                cnx.inserttable(table, [(start + k * 1000 + i, "v" * 50) for i in range(1000)])
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=load, args=(n * 100000,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    assert count(cnx, "select distinct n from t") == 20000


def test_connection_lost_during_the_copy_raises_ioerror(cnx, table):
    cnx.query("set application_name = 'inserttable-lost'")
    killer = _pg.connect()

    class Kills:
        def __repr__(self):
            killer.query("select pg_terminate_backend(pid, 5000) from pg_stat_activity"
                         " where application_name = 'inserttable-lost'")
            return "x"

    rows = [(1, Kills())] + [(n, "y" * 100) for n in range(2, 5000)]
    try:
        with pytest.raises(IOError):
            cnx.inserttable(table, rows)
        with pytest.raises(ValueError, match="no connection to the server"):
            cnx.inserttable(table, [(1, "a")])
    finally:
        killer.close()
