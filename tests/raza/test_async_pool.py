"""raza.pool.AsyncConnectionPool against a real server, on the standard event
loop and uvloop: opening, lending, sizing, waiting, cancellation, the state of
returned connections, faults (terminated backends, a server restart) and
closing. Every test ends with no task and no server session of its pools left."""

import asyncio
import itertools
import os
import time

import pytest

import _pg
import raza
from raza.pool import AsyncConnectionPool, PoolClosed, PoolTimeout, TooManyRequests

_tags = itertools.count()


def _sessions(app, conninfo=""):
    cnx = _pg.connect(conninfo) if conninfo else _pg.connect()
    try:
        q = cnx.query("select pid from pg_stat_activity where application_name = $1", (app,))
        return {row[0] for row in q.getresult()}
    finally:
        cnx.close()


async def _eventually(predicate, timeout=3.0):
    """Polls a condition the pool reaches in the background; False after `timeout`."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        await asyncio.sleep(0.02)
    return True


async def _pid(conn):
    cur = await conn.execute("select pg_backend_pid()")
    return (await cur.fetchone())[0]


async def _one(conn):
    cur = await conn.execute("select 1")
    return await cur.fetchone()


async def _terminate(pids):
    cnx = _pg.connect()
    try:
        for pid in pids:
            cnx.query("select pg_terminate_backend($1)", (pid,))
        listed = ",".join(str(int(pid)) for pid in pids)
        assert await _eventually(lambda: not cnx.query(
            f"select 1 from pg_stat_activity where pid in ({listed})").ntuples())
    finally:
        cnx.close()


def _our_tasks(name):
    return [t for t in asyncio.all_tasks() if t.get_name().startswith(name + "-")]


@pytest.fixture
def pooled(arun):
    """pooled(body): runs `await body(make)` in a new loop, where `await make(**options)`
    is a pool, opened unless start=False, whose sessions carry an application_name of their own; at the
    end, inside the loop, every pool is closed and the test fails if one of its
    tasks or server sessions remains."""

    def run(body, timeout=30):
        async def main():
            made = []

            async def make(conninfo="", *, server_apps=True, start=True, **options):
                tag = f"apooltest-{os.getpid()}-{next(_tags)}"
                kwargs = dict(options.pop("kwargs", {}))
                kwargs.setdefault("application_name", tag)
                options.setdefault("timeout", 2.0)
                pool = AsyncConnectionPool(conninfo, name=tag, kwargs=kwargs, **options)
                made.append((pool, conninfo, server_apps))
                if start:
                    await pool.open()
                return pool

            try:
                return await body(make)
            finally:
                for pool, _, _ in made:
                    await pool.close()
                for pool, conninfo, server_apps in made:
                    assert _our_tasks(pool.name) == [], "a pool task outlived close()"
                    if server_apps:
                        app = pool.kwargs["application_name"]
                        assert await _eventually(lambda: not _sessions(app, conninfo)), \
                            "a pooled session outlived close()"

        return arun(main, timeout)

    return run


# ---------------------------------------------------------------- opening


def test_pool_opens_on_the_loop_not_in_the_constructor(pooled):
    async def body(make):
        pool = await make(min_size=1, start=False)
        assert pool.closed and _our_tasks(pool.name) == []
        with pytest.raises(PoolClosed, match="not open"):
            await pool.getconn()
        async with pool as p:
            assert p is pool and not pool.closed
            await pool.wait(5)
            async with pool.connection() as conn:
                assert isinstance(conn, raza.AsyncConnection)
                assert await _one(conn) == (1,)
        assert pool.closed and _our_tasks(pool.name) == []
        with pytest.raises(PoolClosed):
            await pool.open()
        with pytest.raises(PoolClosed):
            await pool.getconn()

    pooled(body)


def test_open_in_the_constructor_warns_and_needs_a_running_loop(pooled):
    with pytest.raises(RuntimeError):
        with pytest.warns(DeprecationWarning):
            AsyncConnectionPool(min_size=1, open=True)

    async def body(make):
        with pytest.warns(DeprecationWarning, match="async with"):
            pool = await make(min_size=1, open=True, start=False)
        await pool.wait(5)
        assert pool.get_stats()["pool_size"] == 1

    pooled(body)


# ---------------------------------------------------------------- lending


def test_connection_block_commits_on_success_and_rolls_back_on_exception(pooled, aconn):
    aconn.execute("create table apool_t (v int)")

    async def body(make):
        pool = await make(min_size=1)
        async with pool.connection() as conn:
            await conn.execute("insert into apool_t values (1)")
        with pytest.raises(ZeroDivisionError):
            async with pool.connection() as again:
                await again.execute("insert into apool_t values (2)")
                1 / 0
        assert again is conn
        assert pool.get_stats()["pool_available"] == 1

    try:
        pooled(body)
        assert aconn.execute("select v from apool_t").fetchall() == [(1,)]
    finally:
        aconn.execute("drop table apool_t")


def test_putconn_refuses_a_connection_the_pool_did_not_lend(pooled):
    async def body(make):
        pool, other = await make(min_size=1), await make(min_size=1)
        stranger = await raza.AsyncConnection.connect()
        try:
            with pytest.raises(ValueError):
                await pool.putconn(stranger)
        finally:
            await stranger.close()
        lent = await other.getconn()
        with pytest.raises(ValueError):
            await pool.putconn(lent)
        await other.putconn(lent)
        with pytest.raises(ValueError):
            await other.putconn(lent)  # twice
        assert other.get_stats()["pool_available"] == 1

    pooled(body)


# ---------------------------------------------------------------- sizing and waiting


def test_pool_grows_to_max_size_under_demand_never_beyond_and_shrinks_back(pooled):
    async def body(make):
        pool = await make(min_size=1, max_size=4, timeout=5.0, max_idle=0.5)
        app = pool.kwargs["application_name"]
        inside, peak = [0], [0]

        async def client():
            for _ in range(5):
                async with pool.connection() as conn:
                    inside[0] += 1
                    peak[0] = max(peak[0], inside[0])
                    await conn.execute("select pg_sleep(0.02)")
                    inside[0] -= 1

        await asyncio.gather(*[client() for _ in range(20)])
        assert peak[0] == 4
        stats = pool.get_stats()
        assert (stats["pool_size"], stats["requests_num"]) == (4, 100)
        assert len(_sessions(app)) == 4
        assert await _eventually(lambda: pool.get_stats()["pool_size"] == 1)
        assert await _eventually(lambda: len(_sessions(app)) == 1)

    pooled(body)


def test_max_lifetime_recycles_connections_and_keeps_min_size(pooled):
    async def body(make):
        pool = await make(min_size=2, max_lifetime=0.4)
        await pool.wait(5)
        app = pool.kwargs["application_name"]
        first = _sessions(app)
        assert len(first) == 2
        assert await _eventually(lambda: not (_sessions(app) & first), timeout=5)
        await pool.wait(5)
        async with pool.connection() as conn:
            assert await _pid(conn) not in first

    pooled(body)


def test_waiting_requests_time_out_or_are_refused_beyond_max_waiting(pooled):
    async def body(make):
        pool = await make(min_size=1, max_waiting=2, timeout=0.2)
        held = await pool.getconn()
        with pytest.raises(PoolTimeout, match="within 0.2 s"):
            await pool.getconn()
        with pytest.raises(PoolTimeout):
            await pool.getconn(timeout=0)
        waiting = [asyncio.create_task(pool.getconn(timeout=5)) for _ in range(2)]
        assert await _eventually(lambda: pool.get_stats()["requests_waiting"] == 2)
        with pytest.raises(TooManyRequests):
            await pool.getconn()
        await pool.putconn(held)
        first = await waiting[0]
        assert first is held
        await pool.putconn(first)
        await pool.putconn(await waiting[1])
        assert pool.get_stats()["requests_waiting"] == 0

    pooled(body)


def test_resize_grows_and_shrinks(pooled):
    async def body(make):
        pool = await make(min_size=1, max_size=2)
        await pool.wait(5)
        app = pool.kwargs["application_name"]
        await pool.resize(3, 4)
        await pool.wait(5)
        assert len(_sessions(app)) == 3
        held = await pool.getconn()
        await pool.resize(1)
        assert pool.get_stats()["pool_max"] == 1
        assert await _eventually(lambda: len(_sessions(app)) == 1)
        await pool.putconn(held)
        with pytest.raises(ValueError):
            await pool.resize(3, 2)

    pooled(body)


# ---------------------------------------------------------------- cancellation


@pytest.mark.parametrize("handed_over", [False, True], ids=["while waiting", "just handed a connection"])
def test_cancelling_a_waiting_getconn_loses_no_connection(pooled, handed_over):
    async def body(make):
        pool = await make(min_size=1, timeout=5.0)
        held = await pool.getconn()
        task = asyncio.create_task(pool.getconn())
        assert await _eventually(lambda: pool.get_stats()["requests_waiting"] == 1)
        if handed_over:
            # The connection goes to the waiting request, whose task is cancelled
            # before it runs again.
            await pool.putconn(held)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        if not handed_over:
            await pool.putconn(held)
        stats = pool.get_stats()
        assert (stats["requests_waiting"], stats["pool_size"], stats["pool_available"]) == (0, 1, 1)
        again = await pool.getconn(timeout=0)
        assert again is held and await _one(again) == (1,)
        await pool.putconn(again)

    pooled(body)


def test_a_block_cancelled_mid_statement_gives_its_connection_back_clean(pooled):
    async def body(make):
        pool = await make(min_size=1, timeout=5.0)
        started = asyncio.Event()

        async def slow():
            async with pool.connection() as conn:
                started.set()
                await conn.execute("select pg_sleep(30)")

        task = asyncio.create_task(slow())
        await started.wait()
        await asyncio.sleep(0.1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert await _eventually(lambda: pool.get_stats()["pool_available"] == 1)
        async with pool.connection(timeout=1) as conn:
            assert conn.transaction_status == _pg.TRANS_IDLE
            assert await _one(conn) == (1,)
        assert len(_sessions(pool.kwargs["application_name"])) == 1

    pooled(body)


# ---------------------------------------------------------------- the state of a returned connection


async def _failed_transaction(conn):
    with pytest.raises(raza.DataError):
        await conn.execute("select 1/0")


@pytest.mark.parametrize("dirty", [
    pytest.param(lambda c: c.execute("select 1"), id="open transaction"),
    pytest.param(_failed_transaction, id="failed transaction"),
    pytest.param(lambda c: c.set_autocommit(True), id="autocommit"),
    pytest.param(lambda c: c.set_isolation_level(raza.IsolationLevel.SERIALIZABLE), id="isolation"),
    pytest.param(lambda c: c.set_read_only(True), id="read only"),
])
def test_returned_connection_comes_back_clean(pooled, dirty):
    async def body(make):
        pool = await make(min_size=1)
        conn = await pool.getconn()
        pid = await _pid(conn)
        await conn.rollback()
        await dirty(conn)
        await pool.putconn(conn)
        async with pool.connection() as again:
            assert again is conn and again.transaction_status == _pg.TRANS_IDLE
            assert await _pid(again) == pid  # kept, not replaced
            cur = await again.execute("show transaction_isolation")
            assert await cur.fetchone() == ("read committed",)
            cur = await again.execute("show transaction_read_only")
            assert await cur.fetchone() == ("off",)
        assert (conn.autocommit, conn.isolation_level, conn.read_only) == (False, None, None)
        assert pool.get_stats()["returns_bad"] == 0

    pooled(body)


def test_configure_runs_once_per_new_connection_and_reset_on_every_return(pooled):
    configured, resets = [], []

    async def configure(conn):
        await conn.set_autocommit(True)
        await conn.execute("set work_mem to '8MB'")
        configured.append(conn)

    async def reset(conn):
        resets.append(conn)

    async def body(make):
        pool = await make(min_size=1, configure=configure, reset=reset)
        for _ in range(3):
            async with pool.connection() as conn:
                await conn.execute("select 1")
                assert conn.transaction_status == _pg.TRANS_IDLE  # autocommit, as configured
                cur = await conn.execute("show work_mem")
                assert await cur.fetchone() == ("8MB",)
        assert configured == [conn] and resets == [conn] * 3

    pooled(body)


@pytest.mark.parametrize("spoil", ["close", "failing reset"])
def test_a_closed_connection_or_failing_reset_discards_it(pooled, spoil):
    async def reset(conn):
        if spoil == "failing reset":
            raise RuntimeError("no")

    async def body(make):
        pool = await make(min_size=1, reset=reset)
        first = await pool.getconn()
        if spoil == "close":
            await first.close()
        await pool.putconn(first)
        assert first.closed and pool.get_stats()["returns_bad"] == 1
        async with pool.connection() as again:
            assert again is not first and await _one(again) == (1,)

    pooled(body)


def test_configure_that_leaves_a_transaction_makes_wait_fail_clearly(pooled):
    async def configure(conn):
        await conn.execute("select 1")

    async def body(make):
        pool = await make(min_size=1, configure=configure, reconnect_timeout=60)
        with pytest.raises(PoolTimeout, match="configure left"):
            await pool.wait(0.5)

    pooled(body)


# ---------------------------------------------------------------- faults


def test_terminated_idle_backends_are_never_handed_out(pooled):
    async def body(make):
        pool = await make(min_size=3)
        await pool.wait(5)
        app = pool.kwargs["application_name"]
        old = _sessions(app)
        await _terminate(old)
        # no check set: the farewell the server wrote gives each one away at checkout
        for _ in range(6):
            async with pool.connection() as conn:
                assert await _one(conn) == (1,)
        assert await _eventually(lambda: len(_sessions(app)) == 3 and not (_sessions(app) & old))
        assert pool.get_stats()["connections_lost"] == 3

    pooled(body)


def test_backend_terminated_while_lent_fails_once_then_is_replaced(pooled):
    async def body(make):
        pool = await make(min_size=1)
        with pytest.raises(raza.OperationalError):
            async with pool.connection() as conn:
                await _terminate({await _pid(conn)})
                await conn.rollback()
                await conn.execute("select 1")
        assert conn.closed
        async with pool.connection() as again:
            assert again is not conn and await _one(again) == (1,)

    pooled(body)


@pytest.mark.parametrize("use_check", [False, True], ids=["pool.check()", "check at checkout"])
def test_checks_discard_dead_connections(pooled, use_check):
    checked = []

    async def check(conn):
        checked.append(conn)
        await AsyncConnectionPool.check_connection(conn)

    async def body(make):
        pool = await make(min_size=2, check=check if use_check else None)
        await pool.wait(5)
        app = pool.kwargs["application_name"]
        old = _sessions(app)
        await _terminate(old)
        if use_check:
            async with pool.connection() as conn:
                assert await _one(conn) == (1,)
            assert len(checked) >= 2  # the dead one, then the good one
        else:
            await pool.check()
        assert await _eventually(lambda: len(_sessions(app)) == 2 and not (_sessions(app) & old))

    pooled(body)


def test_pool_survives_a_server_restart(pooled, own_server):
    async def body(make):
        pool = await make(own_server.conninfo, min_size=2, max_size=3, timeout=0.5)
        await pool.wait(5)
        async with pool.connection() as conn:
            assert await _one(conn) == (1,)
        # The server stops in a thread, so that the loop goes on meanwhile.
        await asyncio.wait_for(asyncio.to_thread(own_server.stop), 30)
        try:
            # while the server is down: a clear error after the request's timeout
            with pytest.raises(PoolTimeout, match="last attempt to connect failed"):
                async with pool.connection() as conn:
                    await conn.execute("select 1")
            assert pool.get_stats()["connections_errors"] <= 6  # growing delays, no loop
        finally:
            await asyncio.wait_for(asyncio.to_thread(own_server.start), 30)
        # back: the pool refills by itself, and every connection it lends works
        await pool.wait(10)
        for _ in range(5):
            async with pool.connection(timeout=5) as conn:
                assert await _one(conn) == (1,)

    pooled(body, timeout=60)


# ---------------------------------------------------------------- closing


def test_close_closes_idle_now_and_lent_on_return(pooled):
    async def body(make):
        pool = await make(min_size=3)
        await pool.wait(5)
        app = pool.kwargs["application_name"]
        lent = await pool.getconn()
        pid = await _pid(lent)
        await pool.close()
        assert _sessions(app) == {pid}  # the idle ones closed at once
        assert _our_tasks(pool.name) == []
        with pytest.raises(PoolClosed):
            await pool.getconn()
        await pool.putconn(lent)
        assert lent.closed
        assert await _eventually(lambda: not _sessions(app))

    pooled(body)


def test_close_wakes_waiting_requests_with_pool_closed(pooled):
    async def body(make):
        pool = await make(min_size=1, timeout=5.0)
        held = await pool.getconn()
        waiter = asyncio.create_task(pool.getconn())
        assert await _eventually(lambda: pool.get_stats()["requests_waiting"] == 1)
        await pool.close()
        with pytest.raises(PoolClosed):
            await asyncio.wait_for(waiter, 1)
        await pool.putconn(held)
        assert held.closed

    pooled(body)


@pytest.mark.parametrize("delay", [0, 0.002, 0.005])
def test_close_while_connections_are_being_opened_leaves_none(pooled, delay):
    async def body(make):
        pool = await make(min_size=6, max_size=6)
        await asyncio.sleep(delay)  # the connecting tasks are at some step of their way
        await pool.close()
        assert _our_tasks(pool.name) == []
        assert pool.get_stats()["pool_size"] == 0

    pooled(body)  # the fixture waits for the sessions to be gone
