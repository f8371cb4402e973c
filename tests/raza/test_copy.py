"""COPY on a cursor: copy() with rows and raw data both ways, and the file-based copies."""

import datetime
import decimal
import io
import uuid

import pytest

import raza
from raza.copy import ROWS_PER_CHUNK, parse_row


def test_write_row_formats_every_kind_of_value(aconn):
    aconn.execute("create temp table cp (i int8, t text, b bytea, d date, n numeric, "
                  "a int[], j jsonb, u uuid, f bool)")
    u = uuid.uuid4()
    rows = [
        (1, "tab\there\nnewline \\ backslash", b"\x00\xff", datetime.date(2024, 1, 2),
         decimal.Decimal("1.50"), [1, None, 3], {"k": [1, "v"]}, u, True),
        (None, None, None, None, None, None, None, None, None),
        (2, "", b"", None, decimal.Decimal("NaN"), [], raza.Json([1]), None, False),
    ]
    cur = aconn.cursor()
    with cur.copy("copy cp from stdin") as cp:
        for r in rows:
            cp.write_row(r)
    assert cur.rowcount == 3
    got = cur.execute("select * from cp order by i nulls first").fetchall()
    assert got[0] == (None,) * 9
    assert got[1] == rows[0]
    assert got[2][:4] == (2, "", b"", None) and got[2][4].is_nan() and got[2][5:] == ([], [1], None, False)


def test_many_rows_go_in_chunks_and_read_back(aconn):
    aconn.execute("create temp table big (i int, t text)")
    n = ROWS_PER_CHUNK * 3 + 7
    cur = aconn.cursor()
    with cur.copy("copy big from stdin") as cp:
        for i in range(n):
            cp.write_row((i, f"r{i}"))
        cp.write("-1\traw\n")
        cp.write(b"-2\t\\N\n")
    assert cur.rowcount == n + 2
    with cur.copy("copy (select * from big order by i) to stdout") as cp:
        rows = list(cp.rows())
    assert len(rows) == n + 2
    assert rows[:3] == [("-2", None), ("-1", "raw"), ("0", "r0")]
    with cur.copy("copy (select i from big where i < 2 order by i) to stdout") as cp:
        assert list(cp) == [b"-2\n", b"-1\n", b"0\n", b"1\n"]
        assert cp.read() == b""
    assert cur.rowcount == 4
    # The connection goes on normally after a COPY.
    assert aconn.execute("select count(*) from big").fetchone() == (n + 2,)


@pytest.mark.parametrize("line, row", [
    ("a\tb\n", ("a", "b")),
    ("\\N\t\n", (None, "")),
    ("x\\ty\\\\z\\n\t\\101\\x42\n", ("x\ty\\z\n", "AB")),
])
def test_parse_row(line, row):
    assert parse_row(line) == row


def test_exception_in_the_block_stores_nothing(aconn):
    aconn.execute("create temp table ab (i int)")
    cur = aconn.cursor()
    with pytest.raises(KeyError):
        with cur.copy("copy ab from stdin") as cp:
            cp.write_row((1,))
            cp.write("2\n")
            raise KeyError("stop")
    assert aconn.execute("select count(*) from ab").fetchone() == (0,)
    with pytest.raises(KeyError):
        with cur.copy("copy (select generate_series(1, 100000)) to stdout") as cp:
            cp.read()
            raise KeyError("stop reading")
    assert aconn.execute("select 1").fetchone() == (1,)


def test_bad_data_fails_the_copy_and_the_transaction(conn):
    conn.execute("create temp table bad (i int)")
    cur = conn.cursor()
    with pytest.raises(raza.DatabaseError, match="invalid input syntax"):
        with cur.copy("copy bad from stdin") as cp:
            cp.write("not a number\n")
    with pytest.raises(raza.Error):
        conn.execute("select 1")
    conn.rollback()


@pytest.mark.parametrize("sql", ["select 1", "create temp table notcopy (a int)"])
def test_copy_refuses_other_statements(aconn, sql):
    with pytest.raises(raza.ProgrammingError):
        with aconn.cursor().copy(sql):
            pass
    assert aconn.execute("select 2").fetchone() == (2,)


def test_wrong_direction_is_refused(aconn):
    aconn.execute("create temp table wd (i int)")
    cur = aconn.cursor()
    with cur.copy("copy wd from stdin") as cp:
        with pytest.raises(raza.ProgrammingError):
            cp.read()
        cp.write_row((1,))
    with cur.copy("copy wd to stdout") as cp:
        with pytest.raises(raza.ProgrammingError):
            cp.write_row((1,))
        assert cp.read() == b"1\n"


def test_copy_refuses_use_after_its_block(aconn):
    aconn.execute("create temp table late (i int)")
    cur = aconn.cursor()
    with cur.copy("copy late from stdin") as cp:
        cp.write_row((1,))
    for call in (lambda: cp.write_row((2,)), lambda: cp.write_rows([(3,)]), lambda: cp.write("4\n")):
        with pytest.raises(raza.ProgrammingError, match="not in progress"):
            call()
    assert aconn.execute("select count(*) from late").fetchone() == (1,)


def test_copy_from_and_copy_to_files(aconn):
    aconn.execute('create schema if not exists "raza s"')
    aconn.execute('create table "raza s"."odd ""name""" (a int, b text, c text)')
    try:
        table = 'raza s.odd "name"'
        cur = aconn.cursor()
        cur.copy_from(io.StringIO("1|x|NULL\n2|y|z\n"), table, sep="|", null="NULL", size=3)
        cur.copy_from(io.BytesIO(b"3\tq\n"), table, columns=["a", "c"])
        out = io.StringIO()
        cur.copy_to(out, table, sep=",", null="-")
        assert sorted(out.getvalue().splitlines()) == ["1,x,-", "2,y,z", "3,-,q"]
        out = io.BytesIO()
        cur.copy_to(out, table, columns=["a"])
        assert sorted(out.getvalue().split()) == [b"1", b"2", b"3"]
        cur.copy_expert(f"copy {raza.sql.quote_dotted(table)} (a) from stdin", io.StringIO("4\n"))
        out = io.StringIO()
        cur.copy_expert('copy (select count(*) from "raza s"."odd ""name""") to stdout', out)
        assert out.getvalue() == "4\n"
    finally:
        aconn.execute('drop schema "raza s" cascade')


def test_transaction_status_after_a_copy(conn):
    conn.execute("create temp table st (i int)")
    conn.commit()
    cur = conn.cursor()
    with cur.copy("copy st from stdin") as cp:
        cp.write_row((1,))
    assert conn.transaction_status == raza.connection._pg.TRANS_INTRANS
    conn.commit()
    conn.autocommit = True
    with cur.copy("copy st to stdout") as cp:
        assert list(cp) == [b"1\n"]
    conn.autocommit = False  # refused if the finished COPY still looked like a transaction
    named = conn.cursor("after_copy")
    named.execute("select 1")
    assert named.fetchall() == [(1,)]


# A COPY FROM STDIN entered and then dropped without its `with` exit: the
# next operation ends it as failed and goes on.

def abandoned_copy_in(conn):
    cur = conn.cursor()
    cp = cur.copy("copy raza_t from stdin")
    cp.__enter__()
    cp.write_row((1, "one"))
    cp._flush()
    return cur


def test_rollback_ends_a_dropped_copy_from(conn, table):
    abandoned_copy_in(conn)
    conn.rollback()
    cur = conn.cursor()
    assert cur.execute("select count(*) from raza_t").fetchone() == (0,)
    assert cur.execute("select 42").fetchone() == (42,)


def test_the_next_statement_ends_a_dropped_copy_from_and_finds_the_transaction_failed(conn, table):
    cur = abandoned_copy_in(conn)
    with pytest.raises(raza.Error) as info:
        cur.execute("select 1")
    assert info.value.sqlstate == "25P02"  # in_failed_sql_transaction, as the server says
    conn.rollback()
    assert cur.execute("select count(*) from raza_t").fetchone() == (0,)


def test_a_dropped_copy_from_in_autocommit_mode_is_its_own_failure(aconn, table):
    cur = abandoned_copy_in(aconn)
    assert cur.execute("select 42").fetchone() == (42,)
    assert cur.execute("select count(*) from raza_t").fetchone() == (0,)
    cur.execute("insert into raza_t values (2, 'two')")
    assert cur.execute("select id from raza_t").fetchall() == [(2,)]


# ------------------------------------------------------------ COPY with parameters


@pytest.fixture
def numbers(aconn):
    aconn.execute("create temp table nums (n int, t text, d date)")
    aconn.execute("insert into nums select g, 't' || g, date '2024-01-01' + g from generate_series(1, 5) g")
    return aconn.cursor()


def copied(cur, sql, params):
    with cur.copy(sql, params) as cp:
        return list(cp.rows())


@pytest.mark.parametrize("sql, params, rows", [
    ("copy (select n from nums where n > %s order by n) to stdout", [3], [("4",), ("5",)]),
    ("copy (select n from nums where n > %(lo)s and n < %(lo)s + 2) to stdout", {"lo": 2}, [("3",)]),
    ("copy (select n from nums where n in %s order by n) to stdout", [(1, 5)], [("1",), ("5",)]),
    ("copy (select n from nums where d = %s) to stdout", [datetime.date(2024, 1, 3)], [("2",)]),
    ("copy (select %s, %s, %s) to stdout", ["it's a \\ %s 100%", None, decimal.Decimal("-1.5")],
     [("it's a \\ %s 100%", None, "-1.5")]),
    ("copy (select n, 10 %% 3 from nums where t = %s) to stdout", ["t1"], [("1", "1")]),
    (b"copy (select n from nums where t = %s) to stdout", ["t2"], [("2",)]),
])
def test_copy_to_with_parameters(numbers, sql, params, rows):
    assert copied(numbers, sql, params) == rows
    assert numbers.rowcount == len(rows)


def test_copy_from_with_a_parameter_in_its_options(aconn):
    aconn.execute("create temp table piped (a int, b text)")
    cur = aconn.cursor()
    with cur.copy("copy piped from stdin with (delimiter %s, null %s)", ["|", "<null>"]) as cp:
        cp.write("1|x\n2|<null>\n")
    assert aconn.execute("select * from piped order by a").fetchall() == [(1, "x"), (2, None)]


def test_composed_copy_with_placeholders(numbers):
    from raza.sql import SQL, Identifier, Placeholder

    q = SQL("copy (select {} from {} where {} = {}) to stdout").format(
        Identifier("t"), Identifier("nums"), Identifier("n"), Placeholder("n"))
    assert copied(numbers, q, {"n": 4}) == [("t4",)]


@pytest.mark.parametrize("sql, params", [
    ("copy (select %s, %s) to stdout", [1]),
    ("copy (select %s) to stdout", [1, 2]),
    ("copy (select %(a)s) to stdout", {"b": 1}),
    ("copy (select %s) to stdout", {"a": 1}),
    ("copy (select x in %s) to stdout", [()]),
])
def test_copy_parameters_raise_as_execute_does(conn, sql, params):
    with pytest.raises(raza.ProgrammingError) as by_execute:
        conn.execute(sql.replace("copy (", "").replace(") to stdout", ""), params)
    with pytest.raises(raza.ProgrammingError) as by_copy:
        conn.cursor().copy(sql, params)
    assert str(by_copy.value) == str(by_execute.value)
    assert conn.transaction_status == raza.connection.TRANS_IDLE  # nothing was sent
