"""Client-side cursors: execute, the fetch methods, description and the PEP's attributes."""

import decimal

import pytest

import raza
from raza.cursor import ITER_SLICE


@pytest.fixture
def cur(aconn):
    with aconn.cursor() as c:
        yield c


def test_fetch_methods_walk_the_result(cur):
    assert cur.execute("select g from generate_series(1, 7) g") is cur
    assert cur.rowcount == 7 and cur.rownumber == 0
    assert cur.fetchone() == (1,)
    assert cur.fetchmany() == [(2,)]  # arraysize 1
    cur.arraysize = 2
    assert cur.fetchmany() == [(3,), (4,)]
    assert cur.fetchmany(10) == [(5,), (6,), (7,)]
    assert cur.fetchone() is None and cur.fetchmany() == [] and cur.fetchall() == []
    cur.execute("select g from generate_series(1, 3) g")
    cur.fetchone()
    assert cur.fetchall() == [(2,), (3,)]
    assert cur.rownumber == 3


def test_iteration_crosses_slices_and_mixes_with_fetchone(cur):
    n = ITER_SLICE * 2 + 5
    cur.execute("select g from generate_series(0, %s) g", (n - 1,))
    assert cur.fetchone() == (0,)
    seen = [r[0] for r in cur]
    assert seen == list(range(1, n))
    assert cur.fetchone() is None


def test_fetch_and_scroll_in_the_middle_of_an_iteration(cur):
    cur.execute("select g from generate_series(0, 9) g")
    seen = []
    for (g,) in cur:
        seen.append(g)
        if g == 2:
            assert cur.fetchone() == (3,)
        elif g == 5:
            cur.scroll(1)
    assert seen == [0, 1, 2, 4, 5, 7, 8, 9]
    assert cur.rownumber == 10


def test_description_and_type_codes(cur):
    cur.execute("select 1::int4 as i, 'x'::text as t, 1.5::numeric(10, 3) as n, "
                "'\\x00'::bytea as b, now() as ts, null::numeric as free")
    d = cur.description
    assert [c.name for c in d] == ["i", "t", "n", "b", "ts", "free"]
    assert all(len(c) == 7 for c in d)
    assert d[0] == ("i", 23, None, 4, None, None, None)
    assert (d[2].precision, d[2].scale) == (10, 3)
    assert (d[5].precision, d[5].scale) == (None, None)
    assert d[0].type_code == raza.NUMBER and d[1].type_code == raza.STRING
    assert d[3].type_code == raza.BINARY and d[4].type_code == raza.DATETIME
    assert d[1].type_code != raza.NUMBER
    cur.execute("create temp table x (a int)")
    assert cur.description is None


def test_rowcount_statusmessage_and_query(cur):
    assert cur.rowcount == -1 and cur.statusmessage is None and cur.rownumber is None
    cur.execute("create temp table rc (a int)")
    assert cur.rowcount == -1 and cur.statusmessage == "CREATE TABLE"
    cur.execute("insert into rc select generate_series(1, 5)")
    assert cur.rowcount == 5 and cur.statusmessage == "INSERT 0 5"
    cur.execute("update rc set a = a + 1 where a > %s", (2,))
    assert cur.rowcount == 3
    assert cur.query == "update rc set a = a + 1 where a > $1"


@pytest.mark.parametrize("stmt", [None, "create temp table nr (a int)"])
def test_fetch_without_rows_is_programming_error(cur, stmt):
    if stmt:
        cur.execute(stmt)
    for op in (cur.fetchone, cur.fetchmany, cur.fetchall, lambda: next(iter(cur)), lambda: cur.scroll(0)):
        with pytest.raises(raza.ProgrammingError):
            op()


def test_scroll(cur):
    cur.execute("select g from generate_series(0, 9) g")
    cur.scroll(3)
    assert cur.fetchone() == (3,)
    cur.scroll(-2)
    assert cur.fetchone() == (2,)
    cur.scroll(9, mode="absolute")
    assert cur.fetchone() == (9,)
    for value, mode in [(10, "absolute"), (-1, "absolute"), (-11, "relative"), (0, "relative")]:
        with pytest.raises(IndexError):
            cur.scroll(value, mode)
    assert cur.rownumber == 10
    with pytest.raises(ValueError):
        cur.scroll(0, "sideways")


def test_closed_cursor_refuses_everything(aconn):
    cur = aconn.cursor()
    cur.execute("select 1")
    with cur:
        pass
    assert cur.closed
    cur.close()
    for op in (lambda: cur.execute("select 1"), cur.fetchone, cur.fetchall, cur.nextset,
               lambda: cur.executemany("select %s", [(1,)]), lambda: cur.copy("copy x to stdout")):
        with pytest.raises(raza.InterfaceError):
            op()


def test_cursor_after_its_connection_closed(conn):
    cur = conn.cursor()
    cur.execute("select 1")
    conn.close()
    with pytest.raises(raza.InterfaceError):
        cur.fetchone()


def test_executemany_sums_rowcount(cur, table):
    cur.executemany("insert into raza_t values (%s, %s)", [(i, f"n{i}") for i in range(100)])
    assert cur.rowcount == 100
    cur.executemany("update raza_t set name = %(name)s where id >= %(low)s",
                    iter([{"name": "a", "low": 90}, {"name": "b", "low": 95}]))
    assert cur.rowcount == 15
    cur.executemany("delete from raza_t where id = %s", [])
    assert cur.rowcount == 0
    cur.execute("select count(*), count(*) filter (where name = 'b') from raza_t")
    assert cur.fetchone() == (100, 5)


def test_executemany_error_leaves_the_transaction_failed(conn, table):
    cur = conn.cursor()
    with pytest.raises(raza.IntegrityError):
        cur.executemany("insert into raza_t values (%s, %s)", [(1, "a"), (2, "b"), (1, "dup"), (3, "c")])
    with pytest.raises(raza.Error) as e:
        cur.execute("select 1")
    assert e.value.sqlstate == "25P02"
    conn.rollback()
    assert cur.execute("select count(*) from raza_t").fetchone() == (0,)


@pytest.mark.parametrize("sql, seq", [
    ("insert into raza_t values (%s, %s)", [(1, "a"), (2,)]),
    ("insert into raza_t values (%(a)s, %(b)s)", [{"a": 1}]),
    ("insert into raza_t values (%s, %s)", [1, 2]),
    ("insert into raza_t values (%s, %s)", [(1, object())]),
])
def test_executemany_bad_parameters_send_nothing(conn, table, sql, seq):
    with pytest.raises(raza.ProgrammingError):
        conn.cursor().executemany(sql, seq)
    assert conn.transaction_status == raza.connection.TRANS_IDLE
    assert conn.execute("select count(*) from raza_t").fetchone() == (0,)


def test_several_statements_without_parameters(cur):
    cur.execute("create temp table ms (a int); insert into ms values (1), (2); select sum(a) from ms;")
    assert cur.statusmessage == "CREATE TABLE" and cur.description is None
    assert cur.nextset() and cur.rowcount == 2
    assert cur.nextset() and cur.fetchall() == [(3,)]
    assert cur.execute("select ';' as semi").fetchone() == (";",)
    several = raza.connection._several
    assert not several("do $$ begin perform 1; end $$ -- a;b\n /* ; */")
    assert not several("select e'\\';' as \"x;\", $f$;$f$;")
    assert several("do $$ begin perform 1; end $$; select 2")
    assert raza.connection._several(b"select 1; select 2")
    with pytest.raises(raza.ProgrammingError):
        cur.execute("select 1; select nosuchcolumn")
    with pytest.raises(raza.ProgrammingError):
        cur.execute("select %s; select %s", (1, 2))  # parameters: one statement only


@pytest.mark.parametrize("params", [None, (4,)])
def test_callproc_of_a_name_holding_a_percent_sign(cur, params):
    cur.execute("""create or replace function pg_temp."half%s"(a int8 = 2) returns int8
                   language sql as 'select a / 2'""")
    cur.callproc('pg_temp.half%s', params)
    assert cur.fetchall() == [(1 if params is None else 2,)]


def test_callproc_nextset_and_size_hints(cur):
    cur.execute("create or replace function pg_temp.add2(a int8, b int8) returns int8 language sql as 'select a + b'")
    assert cur.callproc("pg_temp.add2", (2, 3)) == (2, 3)  # bigint args: int8 converts
    assert cur.fetchall() == [(5,)]
    assert cur.nextset() is None
    cur.setinputsizes([10])
    cur.setoutputsize(10, 0)
    assert cur.execute("select %s::numeric", (decimal.Decimal("1.5"),)).fetchone() == (decimal.Decimal("1.5"),)
