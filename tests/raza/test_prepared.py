"""Prepared statements and binary results, the same through raza.Connection and
raza.AsyncConnection: the test bodies are written once, against a connection
whose asyncio variant runs each call to its end on a loop of its own."""

import asyncio
import warnings

import pytest

import _pg
import raza
from adapt.test_load_binary import EXPRESSIONS, shape

PREPARED = "select count(*) from pg_prepared_statements where name like '\\_raza\\_%%'"


class AsyncCursorProxy:
    def __init__(self, run, cur):
        self._run, self._cur = run, cur

    def execute(self, *args, **kwargs):
        self._run(self._cur.execute(*args, **kwargs))
        return self

    def fetchone(self):
        return self._run(self._cur.fetchone())

    def fetchall(self):
        return self._run(self._cur.fetchall())


class AsyncProxy:
    """An AsyncConnection seen as a sync one: every coroutine run to its end."""

    def __init__(self, **kwargs):
        self._loop = asyncio.new_event_loop()
        self._conn = self._run(raza.AsyncConnection.connect(**kwargs))

    def _run(self, coro):
        return self._loop.run_until_complete(asyncio.wait_for(coro, 30))

    def __getattr__(self, name):
        return getattr(self._conn, name)

    def __setattr__(self, name, value):
        if name.startswith("_"):
            object.__setattr__(self, name, value)
        else:
            setattr(self._conn, name, value)

    def cursor(self, **kwargs):
        return AsyncCursorProxy(self._run, self._conn.cursor(**kwargs))

    def execute(self, *args, **kwargs):
        return AsyncCursorProxy(self._run, self._run(self._conn.execute(*args, **kwargs)))

    def commit(self):
        self._run(self._conn.commit())

    def rollback(self):
        self._run(self._conn.rollback())

    def close(self):
        try:
            self._run(self._conn.close())
        finally:
            self._loop.close()


@pytest.fixture(params=["sync", "async"])
def connect(request):
    """Opens connections of the driver under test; all closed afterwards."""
    opened = []

    def open_(**kwargs):
        c = raza.connect(**kwargs) if request.param == "sync" else AsyncProxy(**kwargs)
        opened.append(c)
        return c

    yield open_
    for c in opened:
        c.close()


def prepared(conn):
    return conn.execute(PREPARED, prepare=False).fetchone()[0]


@pytest.fixture
def other():
    with raza.connect(autocommit=True) as c:
        yield c


@pytest.fixture
def elsewhere():
    """DDL as another process runs it: through a core connection, which raza's
    connections of this process know nothing of."""
    cnx = _pg.connect()
    yield lambda sql: _pg.typed_query(cnx, sql)
    cnx.close()


@pytest.fixture
def alter_t(other):
    other.execute("drop table if exists prep_t")
    other.execute("create table prep_t (a int)")
    other.execute("insert into prep_t values (1)")
    yield "prep_t"
    other.execute("drop table if exists prep_t")


def test_statements_are_prepared_after_the_threshold(connect):
    conn = connect(autocommit=True)
    assert (conn.prepare_threshold, conn.prepared_max) == (5, 100)
    sql = "select %s::int8 + 1, %s::text"

    def run(*args, **kwargs):
        return conn.execute(sql, args, **kwargs).fetchone()

    for i in range(4):
        assert run(i, "a") == (i + 1, "a")
    assert prepared(conn) == 0
    for i in range(4, 10):
        assert run(i, "b") == (i + 1, "b")
    assert prepared(conn) == 1
    # Values of other types than the prepared ones run unnamed.
    assert run(2**40, None) == (2**40 + 1, None)
    assert run("7", 5) == (8, "5")
    # An error of the statement leaves the prepared one in place.
    with pytest.raises(raza.DataError):
        run("x", "y")
    assert run(1, "c") == (2, "c") and prepared(conn) == 1
    # prepare=True at once, prepare=False never.
    assert conn.execute("select 'now'", prepare=True).fetchone() == ("now",)
    assert prepared(conn) == 2
    for _ in range(6):
        conn.execute("select 'never'", prepare=False)
    assert prepared(conn) == 2
    # DISCARD ALL through the driver forgets them all.
    conn.execute("discard all")
    assert prepared(conn) == 0 and run(1, "d") == (2, "d")
    # Without a threshold nothing is prepared, except on request.
    conn.prepare_threshold = None
    for i in range(10):
        run(i, "h")
    assert prepared(conn) == 0
    run(1, "i", prepare=True)
    assert prepared(conn) == 1


def test_connect_takes_the_threshold(connect):
    conn = connect(autocommit=True, prepare_threshold=None)
    assert conn.prepare_threshold is None
    conn = connect(autocommit=True, prepare_threshold=0)
    conn.execute("select 1 + %s", [1])
    assert prepared(conn) == 1


def test_prepared_max_deallocates_the_least_recently_used(connect):
    conn = connect(autocommit=True, prepare_threshold=0)
    conn.prepared_max = 3
    for n in range(3):
        conn.execute(f"select {n}")
    conn.execute("select 0")  # used again: the most recent now
    for n in range(3, 5):
        conn.execute(f"select {n}")
    names = conn.execute("select statement from pg_prepared_statements where name like '\\_raza\\_%%'",
                         prepare=False)
    assert sorted(s for (s,) in names.fetchall()) == ["select 0", "select 3", "select 4"]


def test_a_user_deallocation_is_recovered_from(connect, other):
    conn = connect(autocommit=True)
    sql = "select %s::int * 2"
    for i in range(6):
        conn.execute(sql, [i])
    # Behind the driver's back: the next run finds the statement gone and runs again.
    for behind in ("deallocate all", "discard all"):
        conn.pgconn.query(behind)
        assert conn.execute(sql, [21]).fetchone() == (42,)
        assert prepared(conn) == 1
    # Through the driver: DEALLOCATE of one name.
    (name,) = conn.execute("select name from pg_prepared_statements where name like '\\_raza\\_%%'",
                           prepare=False).fetchone()
    conn.execute(f"deallocate {name}")
    assert conn.execute(sql, [4]).fetchone() == (8,)
    # In a transaction of raza's, as its first statement: taken back and run again.
    conn = connect(prepare_threshold=0)
    conn.execute(sql, [1])
    conn.commit()
    conn.pgconn.query("deallocate all")
    assert conn.execute(sql, [5]).fetchone() == (10,)
    assert prepared(conn) == 1
    conn.commit()


def test_schema_changes_outside_a_transaction_prepare_again(connect, alter_t, other, elsewhere):
    conn = connect(autocommit=True, prepare_threshold=0)
    sql = "select * from prep_t where a = %s"
    assert conn.execute(sql, [1]).fetchall() == [(1,)]
    # DDL elsewhere: the statement is prepared again and run.
    elsewhere("alter table prep_t add column b text")
    assert conn.execute(sql, [1]).fetchall() == [(1, None)]
    elsewhere("alter table prep_t alter column b type int using null")
    assert conn.execute(sql, [1]).fetchall() == [(1, None)]
    # A search_path that finds another table of the same name.
    other.execute("create schema if not exists prep_s")
    other.execute("create table if not exists prep_s.prep_t (a int, z text)")
    other.execute("truncate prep_s.prep_t")
    other.execute("insert into prep_s.prep_t values (1, 'other')")
    try:
        conn.execute("set search_path to prep_s, public")
        assert conn.execute(sql, [1]).fetchall() == [(1, "other")]
    finally:
        other.execute("drop schema prep_s cascade")


def test_schema_change_in_a_transaction_names_the_cause(connect, alter_t, elsewhere):
    conn = connect(prepare_threshold=0)
    sql = "select * from prep_t where a = %s"
    assert conn.execute(sql, [1]).fetchall() == [(1,)]
    conn.commit()
    # First statement of the transaction raza opens: taken back and run again.
    elsewhere("alter table prep_t add column b text")
    assert conn.execute(sql, [1]).fetchall() == [(1, None)]
    conn.commit()
    # After another statement of the transaction, the transaction has failed.
    conn.execute("select 1")
    elsewhere("alter table prep_t add column c int")
    try:
        with pytest.raises(raza.NotSupportedError, match="rolled back") as info:
            conn.execute(sql, [1])
        assert info.value.sqlstate == "0A000"
        assert conn.info.transaction_status == raza.TransactionStatus.INERROR
    finally:
        conn.rollback()
    assert conn.execute(sql, [1]).fetchall() == [(1, None, None)]
    conn.commit()


def test_ddl_on_another_connection_of_the_process_fails_no_transaction(connect, alter_t, other):
    # A table recreated with another type through another connection (a pool's,
    # a test's fixture): the statements prepared before are renewed first.
    conn = connect(prepare_threshold=0)
    sql = "select * from prep_t where a = %s"
    try:
        assert conn.execute(sql, [1]).fetchall() == [(1,)]
        conn.commit()
        conn.execute("select 1")
        other.execute("drop table prep_t")
        other.execute("create table prep_t (a int, b text)")
        other.execute("insert into prep_t values (1, 'x')")
        assert conn.execute(sql, [1]).fetchall() == [(1, "x")]
    finally:
        conn.rollback()


def test_ddl_through_the_driver_renews_its_statements(connect, alter_t):
    conn = connect(autocommit=True, prepare_threshold=0)
    sql = "select * from prep_t where a = %s"
    conn.execute(sql, [1])
    before = {n for (n,) in conn.execute("select name from pg_prepared_statements", prepare=False).fetchall()}
    conn.execute("alter table prep_t add column b text")
    assert conn.execute(sql, [1]).fetchall() == [(1, None)]
    after = {n for (n,) in conn.execute("select name from pg_prepared_statements", prepare=False).fetchall()}
    assert not (before & after)


def test_a_value_that_cannot_be_sent_opens_no_transaction(connect):
    conn = connect(prepare_threshold=0)
    conn.execute("select %s::text", ["a"])
    conn.commit()
    with pytest.raises(raza.DataError):
        conn.execute("select %s::text", ["a\0b"])
    assert conn.info.transaction_status == raza.TransactionStatus.IDLE


@pytest.mark.parametrize("expression", EXPRESSIONS)
def test_binary_results_are_the_text_results(aconn, expression):
    def outcome(**kwargs):
        try:
            return shape(aconn.execute(f"select {expression}", **kwargs).fetchone()[0])
        except raza.Error as e:
            return ("error", str(e))

    text = outcome(prepare=False, binary=False)
    assert outcome(prepare=False, binary=True) == text  # the unnamed statement, described
    assert outcome(prepare=True) == text  # prepared: the columns seen
    assert outcome(prepare=True) == text  # then run in binary where it can


def test_binary_cursor_and_user_loaders(connect):
    conn = connect(autocommit=True)
    cur = conn.cursor(binary=True)
    sql = "select 1::int4, 'x'::text, '(1,2)'::point, '{1,2}'::int8[], now() - now()"
    row = cur.execute(sql).fetchone()
    assert row == conn.execute(sql, binary=False).fetchone()
    # A user's text loader is still called, whatever was asked for.
    conn.adapters.register_loader(23, lambda text: ("int4", text))
    assert cur.execute("select 5::int4, 6::int8").fetchone() == (("int4", "5"), 6)
    for _ in range(6):
        assert conn.execute("select %s::int4", [7]).fetchone() == (("int4", "7"),)


@pytest.mark.parametrize("binary, expected", [(None, False), (True, True), (False, False)])
def test_exchange_result_format(cnx, binary, expected):
    # The format the core asks for: binary only where every column can be loaded.
    ex = _pg.start_execute(cnx, "select 1::int4, 'x'::text", None, None, None, binary, None)
    assert ex.run().fetch() == [(1, "x")]
    assert (ex.binary, ex.columns()) == (expected, (23, 25))
    ex = _pg.start_execute(cnx, "select '(1,2)'::point", None, None, None, True, None)
    assert (ex.run().fetch(), ex.binary) == ([("(1,2)",)], False)
    ex = _pg.start_execute(cnx, "select 1::int4", None, None, None, True, {23: str})
    assert ex.run().fetch(0, None, {23: str}) == [("1",)] and not ex.binary


@pytest.mark.parametrize("zone, binary", [("Asia/Kolkata", True), ("UTC", True), ("<+0530>-5:30", False)])
def test_timestamptz_comes_in_binary_where_the_session_zone_is_known(cnx, zone, binary):
    # The zone is looked up before the connection is taken; a zone zoneinfo
    # cannot read keeps the text, whose offsets the server writes.
    _pg.typed_execute(cnx, f"set timezone = '{zone}'", None, None)
    sql = "select '2024-07-01 12:00+00'::timestamptz, array['1999-12-31 23:59:59.5+00'::timestamptz]"
    text = _pg.typed_execute(cnx, sql, None, None).fetch()
    ex = _pg.start_execute(cnx, sql, None, None, None, True, None)
    assert (ex.run().fetch(), ex.binary) == (text, binary)


def test_prepared_statements_from_threads(other):
    # One connection shared by threads: one statement at a time, each cache entry right.
    from concurrent.futures import ThreadPoolExecutor

    with raza.connect(autocommit=True) as conn:
        def work(k):
            for n in range(30):
                assert conn.execute(f"select %s::int + {k % 3}", [n]).fetchone() == (n + k % 3,)
            return k

        with ThreadPoolExecutor(6) as pool:
            assert sorted(pool.map(work, range(6))) == list(range(6))
        assert prepared(conn) == 3


def test_no_warning_without_a_pooler(connect):
    conn = connect(autocommit=True)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for n in range(8):
            conn.execute("select %s::int", [n])
    assert conn._stmts.pooler is False


@pytest.mark.parametrize("statement, binary, loaders, error", [
    (None, 1, None, TypeError),
    (None, True, [23], TypeError),
    ((b"s", (), "x"), None, None, TypeError),
    ((b"s", (), ("x",)), None, None, TypeError),
    ((b"s", (), (-1,)), None, None, OverflowError),
    ((b"s", (), (), ()), None, None, TypeError),
    ((b"", None), None, None, ValueError),
])
def test_exchange_refuses_bad_arguments(cnx, statement, binary, loaders, error):
    with pytest.raises(error):
        _pg.start_execute(cnx, "select 1", None, None, statement, binary, loaders)
    assert _pg.typed_execute(cnx, "select 1").fetch() == [(1,)]


def test_a_finished_exchange_runs_no_more(cnx):
    ex = _pg.start_execute(cnx, "select 1", None, None, (b"once", None), True)
    assert ex.run().fetch() == [(1,)] and ex.prepared() == () and ex.named
    with pytest.raises(_pg.ProgrammingError, match="taken already"):
        ex.run()
    cnx.close()
    with pytest.raises(TypeError):
        _pg.start_execute(cnx, "select 1").run()
