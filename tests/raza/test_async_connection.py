"""AsyncConnection: connecting, statements, errors, settings, closing, and the
promises of the asyncio driver (the loop never blocked, cancellation that
leaves nothing running, many tasks on one connection, a lost server)."""

import asyncio
import time

import pytest

import _pg
import raza
from raza.rows import dict_row, namedtuple_row

AC = raza.AsyncConnection


def dbname():
    with raza.connect() as c:
        return c.info.dbname


def activity(pid):
    """The state and query of backend `pid`, seen from another connection."""
    with raza.connect(autocommit=True) as c:
        cur = c.execute("select state, query from pg_stat_activity where pid = %s", [pid])
        return cur.fetchone()


@pytest.mark.parametrize(
    "args",
    [
        lambda db: ((), {}),
        lambda db: ((f"dbname={db}",), {}),
        lambda db: ((), {"dbname": db, "host": "localhost"}),
        lambda db: ((f"postgresql://localhost/{db}",), {}),
        lambda db: ((), {"dsn": f"dbname={db}", "application_name": "aio"}),
    ],
    ids=["defaults", "conninfo", "host-name", "uri", "dsn-keyword"],
)
def test_connect_forms(arun, args):
    a, kw = args(dbname())

    async def body():
        async with await AC.connect(*a, **kw) as conn:
            assert not conn.closed
            cur = await conn.execute("select current_database(), pg_backend_pid()")
            db, pid = await cur.fetchone()
            assert db == dbname() and pid == conn.info.backend_pid
        assert conn.closed

    arun(body)


@pytest.mark.parametrize(
    "kw", [{"host": "localhost", "port": 1}, {"dbname": "no_such_db_aio"}, {"host": "no-such-host.invalid"}]
)
def test_connect_failure_is_operational(arun, kw):
    async def body():
        with pytest.raises(raza.OperationalError):
            await AC.connect(**kw)

    arun(body)


def test_fetch_types_description_and_row_factories(arun):
    async def body():
        async with await AC.connect() as conn:
            cur = await conn.execute(
                "select 1::int4 as a, 2::int8 as b, 1.5::float8 as c, 12.34::numeric(12,2) as d,"
                " 'x'::text as e, true as f, '\\x0102'::bytea as g"
            )
            row = await cur.fetchone()
            assert row[:3] == (1, 2, 1.5) and str(row[3]) == "12.34" and row[4:6] == ("x", True)
            assert bytes(row[6]) == b"\x01\x02"
            assert [c.name for c in cur.description] == list("abcdefg")
            assert cur.rowcount == 1 and cur.statusmessage == "SELECT 1"
            assert await cur.fetchone() is None
            conn.row_factory = dict_row
            cur = await conn.execute("select %s::int as n, %s::text as t", [5, "five"])
            assert await cur.fetchall() == [{"n": 5, "t": "five"}]
            cur = conn.cursor(row_factory=namedtuple_row)
            await cur.execute("select generate_series(1, 5) as n")
            assert (await cur.fetchone()).n == 1
            assert [r.n for r in await cur.fetchmany(2)] == [2, 3]
            await cur.scroll(0, "absolute")
            assert [r.n async for r in cur] == [1, 2, 3, 4, 5]

    arun(body)


def test_first_statement_opens_transaction_and_commit_rollback(arun):
    async def body():
        conn = await AC.connect()
        other = await AC.connect(autocommit=True)
        try:
            await other.execute("drop table if exists aio_t")
            await other.execute("create table aio_t (n int)")
            await conn.execute("insert into aio_t values (1)")
            assert conn.info.transaction_status == raza.TransactionStatus.INTRANS
            await conn.rollback()
            await conn.execute("insert into aio_t values (2)")
            await conn.commit()
            assert conn.info.transaction_status == raza.TransactionStatus.IDLE
            assert await (await other.execute("select array_agg(n) from aio_t")).fetchone() == ([2],)
            # async with: commit on success, rollback on an exception, closed both ways.
            async with await AC.connect() as c2:
                await c2.execute("insert into aio_t values (3)")
            with pytest.raises(ZeroDivisionError):
                async with await AC.connect() as c3:
                    await c3.execute("insert into aio_t values (4)")
                    1 / 0
            assert c2.closed and c3.closed
            assert await (await other.execute("select array_agg(n order by n) from aio_t")).fetchone() == ([2, 3],)
            await other.execute("drop table aio_t")
        finally:
            await conn.close()
            await other.close()

    arun(body)


def test_errors_match_the_sync_driver(arun):
    async def body():
        async with await AC.connect() as conn:
            with pytest.raises(raza.errors.DivisionByZero) as e:
                await conn.execute("select 1 / 0")
            assert e.value.sqlstate == "22012" and e.value.diag.message_primary == "division by zero"
            await conn.rollback()
            # Refused before anything is sent: no transaction opened.
            for sql, params in [("select %s, %s", [1]), ("select %s", [1, 2]), ("select %(a)s", {"b": 1})]:
                with pytest.raises(raza.ProgrammingError):
                    await conn.execute(sql, params)
                assert conn.info.transaction_status == raza.TransactionStatus.IDLE
            # A value that cannot be sent: DataError, and its BEGIN taken back.
            with pytest.raises(raza.DataError):
                await conn.execute("select %s::text", ["a\0b"])
            assert conn.info.transaction_status == raza.TransactionStatus.IDLE
            with pytest.raises(raza.ProgrammingError):
                await conn.execute("")
        with pytest.raises(raza.InterfaceError):
            await conn.execute("select 1")
        with pytest.raises(raza.InterfaceError):
            conn.cursor()
        await conn.close()  # again: nothing happens

    arun(body)


def test_settings_change_only_outside_transactions(arun):
    async def body():
        async with await AC.connect() as conn:
            assert conn.autocommit is False
            await conn.set_isolation_level("serializable")
            await conn.set_read_only(True)
            cur = await conn.execute("select current_setting('transaction_isolation'), current_setting('transaction_read_only')")
            assert await cur.fetchone() == ("serializable", "on")
            with pytest.raises(raza.ProgrammingError):
                await conn.set_autocommit(True)
            await conn.rollback()
            await conn.set_read_only(None)
            await conn.set_isolation_level(None)
            await conn.set_autocommit(True)
            assert conn.autocommit
            await conn.execute("select 1")
            assert conn.info.transaction_status == raza.TransactionStatus.IDLE

    arun(body)


def test_the_loop_runs_during_a_slow_statement(arun):
    async def body():
        async with await AC.connect() as conn:
            gaps = []
            stop = False

            async def ticker():
                last = time.monotonic()
                while not stop:
                    await asyncio.sleep(0.01)
                    now = time.monotonic()
                    gaps.append(now - last)
                    last = now

            t = asyncio.create_task(ticker())
            await conn.execute("select pg_sleep(1)")
            await conn.execute("select generate_series(1, 200000)")  # much data, in pieces
            stop = True
            await t
            assert len(gaps) > 50 and max(gaps) < 0.25

    arun(body)


@pytest.mark.parametrize("how", ["wait_for", "cancel"])
@pytest.mark.parametrize("autocommit", [True, False])
def test_cancelling_the_task_cancels_the_statement(arun, how, autocommit):
    async def body():
        async with await AC.connect(autocommit=autocommit) as conn:
            pid = conn.info.backend_pid
            start = time.monotonic()
            if how == "wait_for":
                with pytest.raises(asyncio.TimeoutError):
                    await asyncio.wait_for(conn.execute("select pg_sleep(30)"), 0.3)
            else:
                task = asyncio.create_task(conn.execute("select pg_sleep(30)"))
                await asyncio.sleep(0.3)
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task
            assert time.monotonic() - start < 5
            state, query = activity(pid)
            assert state != "active" or "pg_sleep" not in query
            if not autocommit:
                assert conn.info.transaction_status == raza.TransactionStatus.INERROR
                await conn.rollback()
            assert await (await conn.execute("select 7")).fetchone() == (7,)

    arun(body)


def test_cancelled_pipeline_stores_nothing(arun):
    async def body():
        async with await AC.connect(autocommit=True) as conn:
            await conn.execute("drop table if exists aio_p")
            await conn.execute("create table aio_p (n int)")
            cur = conn.cursor()
            rows = [(i,) for i in range(2000)]
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(
                    cur.executemany("insert into aio_p select %s from pg_sleep(0.01)", rows), 0.5
                )
            state, query = activity(conn.info.backend_pid)
            assert state != "active" or "pg_sleep" not in query
            assert await (await conn.execute("select count(*) from aio_p")).fetchone() == (0,)
            await cur.executemany("insert into aio_p values (%s)", rows[:10])
            assert cur.rowcount == 10
            await conn.execute("drop table aio_p")

    arun(body)


def test_many_tasks_on_one_connection(arun):
    async def body():
        async with await AC.connect(autocommit=True) as conn:

            async def worker(k):
                got = []
                for i in range(20):
                    cur = await conn.execute("select %s::int, %s::text", [k * 100 + i, f"w{k}"])
                    got.append(await cur.fetchone())
                return got

            async def sleeper():
                await conn.execute("select pg_sleep(10)")

            # One of them cancelled half-way: the others go on undisturbed.
            victim = asyncio.create_task(sleeper())
            tasks = [asyncio.create_task(worker(k)) for k in range(30)]
            await asyncio.sleep(0.2)
            victim.cancel()
            results = await asyncio.gather(*tasks)
            for k, got in enumerate(results):
                assert got == [(k * 100 + i, f"w{k}") for i in range(20)]
            with pytest.raises(asyncio.CancelledError):
                await victim

    arun(body)


def test_terminated_backend_raises_operational_error(arun):
    async def body():
        conn = await AC.connect()
        with raza.connect(autocommit=True) as killer:
            killer.execute("select pg_terminate_backend(%s)", [conn.info.backend_pid])
        await asyncio.sleep(0.1)
        with pytest.raises(raza.OperationalError):
            await conn.execute("select 1")
        assert conn.closed and conn.broken
        with pytest.raises(raza.InterfaceError):
            await conn.execute("select 1")

    arun(body)


def test_close_ends_the_wait_of_another_task(arun):
    async def body():
        conn = await AC.connect()
        task = asyncio.create_task(conn.execute("select pg_sleep(5)"))
        await asyncio.sleep(0.2)
        await conn.close()
        with pytest.raises(raza.InterfaceError):
            await task

    arun(body)


def test_sync_and_async_use_of_one_core_connection_is_refused_or_safe(arun):
    """The core connection under an AsyncConnection, used by the sync path between
    two steps: never a crash nor another statement's rows."""

    async def body():
        async with await AC.connect(autocommit=True) as conn:
            ex = _pg.start_execute(conn.pgconn, "select pg_sleep(0.2), 1")
            assert ex.step() != 0
            res = _pg.typed_execute(conn.pgconn, "select 2")  # drains the first
            assert res.fetch(0, None) == [(2,)]
            while ex.step():
                await asyncio.sleep(0.01)
            with pytest.raises(raza.Error):
                ex.result()
            with pytest.raises(raza.Error):
                ex.result()
            assert await (await conn.execute("select 3")).fetchone() == (3,)

    arun(body)


def test_sync_programs_do_not_import_asyncio():
    """The asyncio classes load on first use; `import raza` alone leaves asyncio out."""
    import subprocess
    import sys

    code = ("import sys, raza; assert 'asyncio' not in sys.modules; "
            "raza.AsyncConnection; assert 'asyncio' in sys.modules")
    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)
