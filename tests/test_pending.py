"""What a command leaves behind (a COPY that was not finished, results not
read) is cleared by the next statement, whichever path it takes: one
function does that for all of them (discard_pending)."""

import pytest

import _pg

NEXT = {
    "query": (lambda c: c.query("select 7").getresult(), [(7,)]),
    "query with parameters": (lambda c: c.query("select $1::int", (7,)).getresult(), [(7,)]),
    "typed_execute": (lambda c: _pg.typed_execute(c, "select $1::int", (7,)).fetch(), [(7,)]),
    "typed_executemany": (lambda c: _pg.typed_executemany(c, "select $1::int", [(7,), (8,)]), 2),
    "typed_query": (lambda c: _pg.typed_query(c, "select 7").fetch(), [(7,)]),
    "inserttable": (lambda c: (c.inserttable("other", [(7,)]), c.query("select * from other").getresult())[1],
                    [(7,)]),
    "source": (lambda c: (lambda s: (s.execute("select 7"), s.fetch(1))[1])(c.source()), [("7",)]),
    "typed_drain": (lambda c: _pg.typed_drain(c), _pg.TRANS_IDLE),
}


@pytest.fixture
def tables(cnx):
    cnx.query("create temp table t (n int)")
    cnx.query("create temp table other (n int)")
    cnx.query("insert into t select generate_series(1, 3)")
    return cnx


@pytest.mark.parametrize("run, expected", NEXT.values(), ids=NEXT.keys())
def test_a_copy_from_left_open_is_ended_as_failed(tables, run, expected):
    src = tables.source()
    src.execute("copy t from stdin")
    src.putdata("100\n")
    assert run(tables) == expected
    assert tables.transaction() == _pg.TRANS_IDLE
    assert tables.query("select count(*) from t").getresult() == [(3,)]  # the COPY stored nothing


@pytest.mark.parametrize("run, expected", NEXT.values(), ids=NEXT.keys())
def test_a_copy_to_left_unread_is_dropped(tables, run, expected):
    src = tables.source()
    src.execute("copy t to stdout")
    assert src.getdata() == b"1\n"
    assert run(tables) == expected
    assert tables.transaction() == _pg.TRANS_IDLE


@pytest.mark.parametrize("run, expected", NEXT.values(), ids=NEXT.keys())
def test_a_copy_from_left_open_in_a_transaction_fails_it(tables, run, expected):
    tables.query("begin")
    src = tables.source()
    src.execute("copy t from stdin")
    if run is NEXT["typed_drain"][0]:
        assert run(tables) == _pg.TRANS_INERROR
    else:
        with pytest.raises(_pg.DatabaseError) as info:
            run(tables)
        assert info.value.sqlstate == "25P02"  # in_failed_sql_transaction
    tables.query("rollback")
    assert run(tables) == expected
