"""raza through a real PgBouncer (tests/pooler.py), in transaction and in
session pool mode, from several threads and asyncio tasks: plain statements,
transactions, raza's own prepared statements; and what a server-side PREPARE
does in transaction mode today."""

import threading
import warnings
from concurrent.futures import ThreadPoolExecutor

import pytest

import raza

THREADS = 8
ROUNDS = 25


def connect(pgbouncer, mode, **kwargs):
    return raza.connect(pgbouncer.conninfo(mode), **kwargs)


@pytest.fixture(params=["transaction", "session"])
def mode(request):
    return request.param


@pytest.fixture
def table(pgbouncer, mode):
    name = f"bouncer_{mode}"
    with connect(pgbouncer, mode, autocommit=True) as conn:
        conn.execute(f"drop table if exists {name}")
        conn.execute(f"create table {name} (worker int, n int, note text)")
    yield name
    with connect(pgbouncer, mode, autocommit=True) as conn:
        conn.execute(f"drop table {name}")


# In transaction mode a connection may warn once that it stopped preparing.
@pytest.mark.filterwarnings("ignore::raza.PreparedStatementWarning")
def test_statements_with_parameters_from_several_threads(pgbouncer, mode):
    def work(worker):
        with connect(pgbouncer, mode, autocommit=True) as conn:
            cur = conn.cursor()
            for n in range(ROUNDS):
                cur.execute("select %s::int * %s, %s || 'x', current_database()", [worker, n, str(n)])
                assert cur.fetchone()[:2] == (worker * n, f"{n}x")
        return worker

    with ThreadPoolExecutor(THREADS) as pool:
        assert sorted(pool.map(work, range(THREADS))) == list(range(THREADS))


def test_transactions_from_several_threads(pgbouncer, mode, table):
    # More clients than the pool has server connections: in transaction mode
    # they take turns, each transaction on one server connection from start
    # to end, and a rolled-back one leaves nothing behind.
    start = threading.Barrier(THREADS, timeout=30)

    def work(worker):
        with connect(pgbouncer, mode) as conn:
            start.wait()
            for n in range(ROUNDS):
                with conn.transaction(force_rollback=n % 5 == 4):
                    cur = conn.cursor()
                    cur.execute("select pg_backend_pid()")
                    (pid,) = cur.fetchone()
                    cur.executemany(f"insert into {table} values (%s, %s, %s)",
                                    [(worker, n, "a"), (worker, n, "b")])
                    cur.execute("select pg_backend_pid()")
                    assert cur.fetchone() == (pid,)
                    cur.execute(f"select count(*) from {table} where worker = %s and n = %s", [worker, n])
                    assert cur.fetchone() == (2,)

    with ThreadPoolExecutor(THREADS) as pool:
        list(pool.map(work, range(THREADS)))
    with connect(pgbouncer, mode) as conn:
        cur = conn.execute(f"select worker, count(*) from {table} group by worker order by worker")
        assert cur.fetchall() == [(w, 2 * (ROUNDS - ROUNDS // 5)) for w in range(THREADS)]


def test_session_mode_keeps_the_session(pgbouncer):
    with connect(pgbouncer, "session", autocommit=True) as conn:
        conn.execute("set application_name = 'kept'")
        pid = conn.execute("select pg_backend_pid()").fetchone()
        for _ in range(5):
            assert conn.execute("select pg_backend_pid(), current_setting('application_name')").fetchone() == (
                pid[0], "kept")


def test_server_side_prepare_in_transaction_mode_is_shared_between_clients(pgbouncer):
    # Today's behaviour, which a driver that prepares statements must not
    # rely on: in transaction mode a PREPARE outlives the transaction on the
    # server connection, not in the client. With one server connection for
    # two clients, the second client sees the first one's statement and
    # cannot prepare its own of that name.
    with connect(pgbouncer, "transaction1", autocommit=True) as first, \
            connect(pgbouncer, "transaction1", autocommit=True) as second:
        first.execute("prepare kestrune_stmt as select 41 + 1")
        try:
            assert second.execute("execute kestrune_stmt").fetchone() == (42,)
            with pytest.raises(raza.errors.DuplicatePreparedStatement):
                second.execute("prepare kestrune_stmt as select 1")
        finally:
            first.execute("deallocate kestrune_stmt")
        with pytest.raises(raza.errors.InvalidSqlStatementName):
            first.execute("execute kestrune_stmt")


def test_server_side_prepare_in_transaction_mode_can_vanish(pgbouncer):
    # With more server connections, the statement stays on whichever one ran
    # the PREPARE: another client that holds that connection in a transaction
    # sends the first client's next statement to another server connection.
    with connect(pgbouncer, "transaction", autocommit=True) as first, \
            connect(pgbouncer, "transaction") as holder:
        first.execute("prepare kestrune_vanish as select 1")
        pid = first.execute("select pg_backend_pid()").fetchone()[0]
        # The holder stays in a transaction until it lands on that connection.
        for _ in range(20):
            if holder.execute("select pg_backend_pid()").fetchone()[0] == pid:
                break
            holder.rollback()
        else:
            pytest.fail("the pool never gave the holder the first client's server connection")
        try:
            with pytest.raises(raza.errors.InvalidSqlStatementName):
                first.execute("execute kestrune_vanish")
        finally:
            holder.execute("deallocate kestrune_vanish")
            holder.commit()


def _pooler_warnings(run):
    """The PreparedStatementWarnings that `run()` gives."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        run()
    return [w for w in caught if issubclass(w.category, raza.PreparedStatementWarning)]


def test_prepared_statements_through_the_pooler(pgbouncer, mode, table):
    # Default settings, statements repeated well past the threshold, from
    # threads: in autocommit and as first and later statements of implicit
    # transactions. Every insert lands once; transaction mode, whose servers
    # do not keep a client's statements, warns at most once per connection.
    def work(worker):
        with connect(pgbouncer, mode) as conn, connect(pgbouncer, mode, autocommit=True) as auto:
            for n in range(ROUNDS):
                conn.execute(f"insert into {table} values (%s, %s, 'tx')", [worker, n])
                cur = conn.execute(f"select count(*) from {table} where worker = %s and n = %s", [worker, n])
                assert cur.fetchone() == (1,)
                conn.commit()
                auto.execute(f"insert into {table} values (%s, %s, 'auto')", [worker, n])
                assert auto.execute("select %s::int + 1", [n]).fetchone() == (n + 1,)
                assert auto.execute("select %s::int8, 'b'::text", [n], binary=True).fetchone() == (n, "b")

    def threads():
        with ThreadPoolExecutor(THREADS) as pool:
            list(pool.map(work, range(THREADS)))

    # Warnings are recorded for the whole process: one per connection at most.
    caught = _pooler_warnings(threads)
    assert len(caught) <= 2 * THREADS and (mode == "transaction" or not caught)
    with connect(pgbouncer, mode) as conn:
        cur = conn.execute(f"select worker, note, count(*), count(distinct n) from {table} "
                           "group by worker, note order by worker, note")
        assert cur.fetchall() == [(w, note, ROUNDS, ROUNDS) for w in range(THREADS) for note in ("auto", "tx")]


def test_prepared_statements_through_the_pooler_from_tasks(pgbouncer, mode, table):
    import asyncio

    async def work(worker):
        conn = await raza.AsyncConnection.connect(pgbouncer.conninfo(mode))
        try:
            for n in range(ROUNDS):
                await conn.execute(f"insert into {table} values (%s, %s, 'tx')", [worker, n])
                cur = await conn.execute("select %s::int * 2", [n])
                assert await cur.fetchone() == (2 * n,)
                await conn.commit()
        finally:
            await conn.close()

    async def main():
        await asyncio.wait_for(asyncio.gather(*(work(w) for w in range(THREADS))), 60)

    caught = _pooler_warnings(lambda: asyncio.run(main()))
    assert len(caught) <= THREADS and (mode == "transaction" or not caught)
    with connect(pgbouncer, mode) as conn:
        cur = conn.execute(f"select count(*), count(distinct (worker, n)) from {table}")
        assert cur.fetchone() == (THREADS * ROUNDS, THREADS * ROUNDS)


def test_statement_names_are_unique_across_clients(pgbouncer):
    # One server connection for every client: the statements of each keep apart.
    with connect(pgbouncer, "transaction1", autocommit=True) as first, \
            connect(pgbouncer, "transaction1", autocommit=True) as second:
        for n in range(8):
            assert first.execute("select %s::int + 1", [n]).fetchone() == (n + 1,)
            assert second.execute("select %s::int + 2", [n]).fetchone() == (n + 2,)
