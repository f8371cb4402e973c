"""Row factories: tuples by default, dicts, named tuples, and any callable."""

import pytest

import raza
from raza.rows import args_row, dict_row, kwargs_row, namedtuple_row

SQL = "select 1 as a, 'x' as b, 2 as \"not an id\", 3 as a"


def test_dict_and_namedtuple_rows(aconn):
    cur = aconn.cursor(row_factory=dict_row)
    cur.execute("select 1 as a, 'x' as b")
    assert cur.fetchone() == {"a": 1, "b": "x"}
    cur.row_factory = namedtuple_row
    cur.execute(SQL)
    row = cur.fetchone()
    assert row == (1, "x", 2, 3)
    assert (row.a, row.b) == (1, "x")
    assert row._fields[2:] == ("_2", "_3")


@pytest.mark.parametrize("fetch", ["fetchone", "fetchmany", "fetchall", "iter"])
def test_every_fetch_path_applies_the_factory(aconn, fetch):
    cur = aconn.cursor(row_factory=dict_row)
    cur.execute("select g as n from generate_series(1, 3) g")
    rows = {"fetchone": lambda: [cur.fetchone()], "fetchmany": lambda: cur.fetchmany(2),
            "fetchall": cur.fetchall, "iter": lambda: list(cur)}[fetch]()
    assert rows[0] == {"n": 1}


def test_custom_factories(aconn):
    seen = []

    def factory(cursor):
        seen.append(cursor)
        return lambda values: sum(values)

    cur = aconn.cursor(row_factory=factory)
    cur.execute("select g, g * 10 from generate_series(1, 3) g")
    assert cur.fetchall() == [11, 22, 33]
    assert seen == [cur]
    cur.row_factory = args_row(lambda a, b: (b, a))
    assert cur.execute("select 1, 2").fetchone() == (2, 1)
    cur.row_factory = kwargs_row(lambda **kw: sorted(kw))
    assert cur.execute("select 1 as z, 2 as y").fetchone() == ["y", "z"]


def test_named_cursor_with_a_factory(conn):
    cur = conn.cursor("rows_nc", row_factory=dict_row)
    cur.execute("select g as n from generate_series(1, 5) g")
    assert list(cur) == [{"n": i} for i in range(1, 6)]


def test_factory_that_raises_passes_its_exception(aconn):
    def factory(cursor):
        def make(values):
            raise LookupError("nope")
        return make

    cur = aconn.cursor(row_factory=factory)
    cur.execute("select 1")
    with pytest.raises(LookupError):
        cur.fetchone()
    assert raza.rows.tuple_row(cur) is tuple
