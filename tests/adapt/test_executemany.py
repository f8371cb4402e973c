"""typed_executemany(): many parameter sets in one pipeline."""

import json
import textwrap
import threading
import time

import pytest

import _pg
from stalling import Child


@pytest.fixture
def db(cnx):
    cnx.query("create temp table em (id int4 primary key, name text, score float8)")
    return cnx


def stored(cnx):
    return cnx.query("select count(*), coalesce(sum(id), 0) from em").getresult()[0]


INSERT = "insert into em values ($1, $2, $3)"


def test_ten_thousand_rows_round_trip(db):
    rows = [(i, f"name {i}\t\\", i * 0.5) for i in range(10_000)]
    assert _pg.typed_executemany(db, INSERT, rows) == 10_000
    assert stored(db) == (10_000, sum(range(10_000)))
    back = db.query("select id, name, score from em order by id").getresult()
    assert back == rows


def test_rowcount_is_the_total_of_every_set(db):
    _pg.typed_executemany(db, INSERT, [(i, "x", 0.0) for i in range(10)])
    # 0, 1 and 3 rows affected by the three sets.
    total = _pg.typed_executemany(db, "update em set name = 'y' where id >= $1 and id < $2",
                                  [(100, 200), (0, 1), (5, 8)])
    assert total == 4
    assert _pg.typed_executemany(db, "select * from em where id < $1", [(2,), (3,)]) == 5


@pytest.mark.parametrize("in_transaction", [False, True])
def test_error_in_the_middle_stores_nothing(db, in_transaction):
    if in_transaction:
        db.query("begin")
    rows = [(i, "x", 0.0) for i in range(100)] + [(5, "dup", 0.0)] + [(i, "x", 0.0) for i in range(100, 200)]
    with pytest.raises(_pg.IntegrityError) as info:
        _pg.typed_executemany(db, INSERT, rows)
    assert info.value.sqlstate == "23505"
    assert info.value.diag.constraint_name == "em_pkey"
    if in_transaction:
        assert db.transaction() == _pg.TRANS_INERROR
        db.query("rollback")
    assert db.transaction() == _pg.TRANS_IDLE
    assert stored(db) == (0, 0)
    assert _pg.typed_executemany(db, INSERT, [(1, "a", 1.0)]) == 1


def test_empty_sequence_sends_nothing(db):
    assert _pg.typed_executemany(db, "this is not sql", []) == 0
    assert _pg.typed_executemany(db, "this is not sql", iter(())) == 0
    assert db.transaction() == _pg.TRANS_IDLE


def test_any_iterable_of_sequences(db):
    assert _pg.typed_executemany(db, INSERT, ((i, str(i), None) for i in range(3))) == 3
    assert _pg.typed_executemany(db, INSERT, [[3, "a", 1], range(4, 7)]) == 2
    assert stored(db) == (5, 0 + 1 + 2 + 3 + 4)


def test_changing_types_between_sets(db):
    db.query("create temp table mixed (v numeric)")
    values = [1, None, "3", 2**70, 1.5, None, 4]
    assert _pg.typed_executemany(db, "insert into mixed values ($1)", [(v,) for v in values]) == 7
    assert db.query("select v::text from mixed").getresult() == [
        ("1",), (None,), ("3",), (str(2**70),), ("1.5",), (None,), ("4",)]


@pytest.mark.parametrize("sql", ["insert into wide values ($1)", "insert into wide values ($1 * 3)"])
def test_ints_on_both_sides_of_the_int4_range(db, sql):
    db.query("create temp table wide (v int8)")
    values = [1, 2**40, 2, -2**40, 3, None, 2**31, -2**31]
    assert _pg.typed_executemany(db, sql, [(v,) for v in values]) == len(values)
    factor = 3 if "* 3" in sql else 1
    assert db.query("select v from wide").getresult() == [(None if v is None else v * factor,) for v in values]


def test_unadaptable_value_anywhere_sends_nothing(db):
    rows = [(i, "x", 0.0) for i in range(50)] + [(99, object(), 0.0)]
    with pytest.raises(_pg.ProgrammingError, match="cannot adapt type 'object'"):
        _pg.typed_executemany(db, INSERT, rows)
    assert stored(db) == (0, 0)
    assert db.transaction() == _pg.TRANS_IDLE


def test_adapters_apply_to_every_set(db):
    class Name:
        def __init__(self, s):
            self.s = s

    n = _pg.typed_executemany(db, INSERT, [(1, Name("a"), 0.0), (2, Name("b"), 0.0)], {Name: lambda v: v.s})
    assert n == 2
    assert db.query("select name from em order by id").getresult() == [("a",), ("b",)]


@pytest.mark.parametrize("sets, error, match", [
    ([(1, "a", 0.0), (2, "b")], _pg.ProgrammingError, "has 2 values"),
    ([(1, "a", 0.0), 5], TypeError, "sequence"),
    ([(1, "a", 0.0), "abc"], TypeError, "sequence"),
    ("abc", TypeError, "sequence of parameter"),
    (5, TypeError, "not iterable"),
])
def test_bad_parameter_sets(db, sets, error, match):
    with pytest.raises(error, match=match):
        _pg.typed_executemany(db, INSERT, sets)
    assert stored(db) == (0, 0)


def test_server_errors_leave_the_connection_usable(db):
    with pytest.raises(_pg.ProgrammingError) as info:
        _pg.typed_executemany(db, "insert into nosuch values ($1)", [(1,), (2,)])
    assert info.value.sqlstate == "42P01"
    with pytest.raises(_pg.DataError):
        _pg.typed_executemany(db, "insert into em values ($1::int, 'x', 0)", [("1",), ("x",)])
    assert db.transaction() == _pg.TRANS_IDLE
    assert _pg.typed_executemany(db, INSERT, [(1, "a", 1.0)]) == 1
    assert db.query("select name from em").getresult() == [("a",)]


def test_large_traffic_both_ways_does_not_deadlock(db):
    # Each set sends 4 KiB and gets 40 KiB back: far more than the socket
    # buffers hold while the sets are still being sent.
    sets = [("x" * 4096,) for _ in range(2000)]
    total = _pg.typed_executemany(db, "select $1::text || g from generate_series(1, 10) g", sets)
    assert total == 20_000


def test_closed_and_foreign_connections(cnx):
    with pytest.raises(TypeError, match="Connection"):
        _pg.typed_executemany(object(), "select 1", [()])
    cnx.close()
    with pytest.raises(TypeError, match="Connection is not valid"):
        _pg.typed_executemany(cnx, "select 1", [()])


def test_lost_connection_raises_operational_error(db):
    pid = db.query("select pg_backend_pid()").getresult()[0][0]
    other = _pg.connect()
    try:
        other.query(f"select pg_terminate_backend({pid})")
    finally:
        other.close()
    with pytest.raises(_pg.OperationalError):
        _pg.typed_executemany(db, INSERT, [(1, "a", 0.0)] * 3)


def test_threads_sharing_a_connection_take_turns(db):
    errors = []

    def load(start):
        try:
            _pg.typed_executemany(db, INSERT, [(i, "t", 0.0) for i in range(start, start + 2000)])
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=load, args=(k * 2000,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert stored(db) == (8000, sum(range(8000)))


def wait_until_running(cnx, sql_start):
    other = _pg.connect()
    try:
        for _ in range(500):
            q = other.query("select count(*) from pg_stat_activity where state = 'active' and query like $1",
                            (sql_start + "%",))
            if q.getresult()[0][0]:
                return
            time.sleep(0.01)
    finally:
        other.close()


@pytest.mark.parametrize("run", [
    lambda c: _pg.typed_execute(c, "select pg_sleep(30)"),
    lambda c: _pg.typed_executemany(c, "select pg_sleep($1)", [(0,), (30,), (0,)]),
])
def test_cancel_from_another_thread(db, run):
    outcome = []

    def go():
        try:
            run(db)
        except Exception as e:
            outcome.append(e)

    t = threading.Thread(target=go)
    started = time.monotonic()
    t.start()
    wait_until_running(db, "select pg_sleep")
    db.cancel()
    t.join(10)
    assert time.monotonic() - started < 10
    assert isinstance(outcome[0], _pg.OperationalError) and outcome[0].sqlstate == "57014"
    assert _pg.typed_executemany(db, INSERT, [(1, "after", 0.0)]) == 1


def test_notices_reach_the_receiver_during_the_pipeline(db):
    db.query("create function pg_temp.shout(n int8) returns int8 language plpgsql as "
             "$$ begin raise notice 'set %', n; return n; end $$")
    seen = []

    def receiver(notice):
        # SQL from the receiver is refused while the pipeline runs (or runs
        # once it is over); it never re-enters libpq in the middle.
        try:
            _pg.typed_execute(db, "select 1")
        except _pg.InternalError:
            pass
        seen.append(notice.message.strip())

    db.set_notice_receiver(receiver)
    assert _pg.typed_executemany(db, "select pg_temp.shout($1)", [(i,) for i in range(3)]) == 3
    assert seen == ["NOTICE:  set 0", "NOTICE:  set 1", "NOTICE:  set 2"]


# A COPY in a pipeline: the server takes the next set's messages as a broken
# COPY FROM STDIN, and libpq's result loop would spin on the COPY result for
# good, so a COPY statement is refused before anything is sent. Run in a
# child, which on a failure spins (at full CPU, deaf to Ctrl-C) until killed.
COPY_CHILD = textwrap.dedent("""
    import json, _pg, raza
    cnx = _pg.connect()
    cnx.query("create temp table t (n int)")
    results = []
    for sql in {statements!r}:
        try:
            _pg.typed_executemany(cnx, sql, [(), ()])
            results.append("ran")
        except _pg.NotSupportedError as e:
            results.append(str(e))
        results.append([cnx.transaction(), cnx.query("select 42").getresult()])
    conn = raza.connect()
    cur = conn.cursor()
    cur.execute("create temp table t (n int)")
    try:
        cur.executemany("copy t from stdin", [(), ()])
    except raza.NotSupportedError as e:
        results.append(type(e).__name__)
    conn.rollback()
    cur.execute("select 42")
    results.append(cur.fetchall())
    print(json.dumps(results), flush=True)
""")

COPY_STATEMENTS = [
    "copy t from stdin",
    "COPY t TO STDOUT",
    "  \t\n;; -- a comment\n /* nested /* comments */ */ Copy (select 1) to stdout",
    "copy\"t\" from stdin",
]


def test_a_copy_statement_is_refused_at_once_and_the_connection_stays_idle():
    child = Child(COPY_CHILD.format(statements=COPY_STATEMENTS))
    try:
        results = json.loads(child.line())
        child.finish()
    finally:
        child.kill()
    refused = "COPY is not supported by typed_executemany(); use Connection.source()"
    idle = [_pg.TRANS_IDLE, [[42]]]
    assert results == [refused, idle] * len(COPY_STATEMENTS) + ["NotSupportedError", [[42]]]


@pytest.mark.parametrize("sql", [
    "insert into em values ($1, 'copy', 0) -- copy t from stdin",
    "/* copy t from stdin */ insert into em values ($1, 'x', 0)",
    "insert into copy_from values ($1)",
])
def test_statements_that_only_mention_copy_run(db, sql):
    db.query("create temp table copy_from (id int)")
    assert _pg.typed_executemany(db, sql, [(1,), (2,)]) == 2
