"""Placeholders: %s, %(name)s and %% become $n, values are bound, tuples expand."""

import pytest

import raza
from raza.placeholders import convert


@pytest.mark.parametrize("query, params, sql, args", [
    ("select %s, %s", (1, 2), "select $1, $2", (1, 2)),
    ("select %(a)s, %(b)s, %(a)s", {"a": 1, "b": 2, "unused": 3}, "select $1, $2, $1", (1, 2)),
    ("select 10 %% 3, %s", [7], "select 10 % 3, $1", [7]),
    ("select '%'", None, "select '%'", None),
    ("select %s in %s", (1, (1, 2)), "select $1 in ($2,$3)", [1, 1, 2]),
    ("select (%s) in %s", (1, ((1, 2), (3, 4))), "select ($1) in (($2,$3),($4,$5))", [1, 1, 2, 3, 4]),
    ("select %(t)s, %(t)s", {"t": (1, 2)}, "select ($1,$2), ($1,$2)", [1, 2]),
    (b"select %s", (1,), b"select $1", (1,)),
])
def test_translation(query, params, sql, args):
    assert convert(query, params) == (sql, args)


@pytest.mark.parametrize("query, params", [
    ("select %s, %s", (1,)),
    ("select %s", (1, 2)),
    ("select %(a)s", {"b": 1}),
    ("select %(a)s", (1,)),
    ("select %s", {"a": 1}),
    ("select %s", "a"),
    ("select %s, %(a)s", (1,)),
    ("select %d", (1,)),
    ("select 5 %", ()),
    ("select x in %s", ((),)),
    (42, ()),
    ("select %s\0", (1,)),
    ("select 1\0", None),
])
def test_bad_parameters_raise_before_anything_is_sent(conn, query, params):
    with pytest.raises(raza.ProgrammingError):
        conn.execute(query, params)
    assert conn.transaction_status == raza.connection.TRANS_IDLE  # not even BEGIN went out


def test_values_are_bound_not_spliced(aconn):
    evil = "'); drop table nothing; -- %s %% \\"
    cur = aconn.execute("select %s", (evil,))
    assert cur.fetchone() == (evil,)
    assert cur.query == "select $1"


def test_in_with_a_tuple_and_row_constructors(aconn):
    cur = aconn.execute("select g from generate_series(1, 10) g where g in %s order by g", ((2, 5, 7),))
    assert cur.fetchall() == [(2,), (5,), (7,)]
    cur = aconn.execute("select (1, 'a') in %s, (2, 'b') in %s", (((1, "a"), (3, "c")), ((9, "z"),)))
    assert cur.fetchone() == (True, False)
    assert aconn.execute("select 100 %% 7 + %(n)s", {"n": 1}).fetchone() == (3,)
