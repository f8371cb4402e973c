"""Results beyond one per statement: a text of several statements walked with
nextset(), executemany(returning=True), stream(), and as_bytes(). Each test
runs on the sync Connection and on the AsyncConnection alike."""

import asyncio
import contextlib
import gc
import inspect
import os

import pytest

import raza
from raza import sql
from raza.rows import dict_row


async def aw(value):
    """The value, awaited when the async classes returned a coroutine."""
    return await value if inspect.isawaitable(value) else value


async def rows_of(iterator):
    if hasattr(iterator, "__aiter__"):
        return [row async for row in iterator]
    return list(iterator)


@contextlib.asynccontextmanager
async def closing(iterator):
    """The stream, closed on leaving the block (aclose() for an async generator)."""
    try:
        yield iterator
    finally:
        await aw(iterator.aclose() if hasattr(iterator, "aclose") else iterator.close())


@pytest.fixture(params=["sync", "async"])
def run(request):
    """run(body, **connect_args): body(conn) with a new connection of the kind, in an
    event loop bounded by a time-out; the connection is closed afterwards."""

    def runner(body, timeout=60, **kwargs):
        async def main():
            if request.param == "sync":
                conn = raza.connect(**kwargs)
            else:
                conn = await raza.AsyncConnection.connect(**kwargs)
            try:
                return await body(conn)
            finally:
                await aw(conn.close())

        async def bounded():
            return await asyncio.wait_for(main(), timeout)

        return asyncio.run(bounded())

    runner.kind = request.param
    return runner


async def current(cur):
    """What the current set says: statusmessage, rowcount, column names, rows."""
    names = None if cur.description is None else [c.name for c in cur.description]
    rows = await aw(cur.fetchall()) if names is not None else None
    return cur.statusmessage, cur.rowcount, names, rows


# ------------------------------------------------------------ several statements


@pytest.mark.parametrize(
    "text, sets",
    [
        ("select 1; select 2", [("SELECT 1", 1, ["?column?"], [(1,)]), ("SELECT 1", 1, ["?column?"], [(2,)])]),
        # Semicolons inside dollar quotes, literals and quoted names end nothing.
        (
            "select $f$a;b$f$ as x; select 'c;d' as \"e;f\", $$;$$",
            [("SELECT 1", 1, ["x"], [("a;b",)]), ("SELECT 1", 1, ["e;f", "?column?"], [("c;d", ";")])],
        ),
        (
            "create temp table ms (a int); insert into ms values (1), (2); select sum(a) as s from ms;",
            [("CREATE TABLE", -1, None, None), ("INSERT 0 2", 2, None, None), ("SELECT 1", 1, ["s"], [(3,)])],
        ),
        ("do $$ begin perform 1; end $$; select 2 as two", [("DO", -1, None, None), ("SELECT 1", 1, ["two"], [(2,)])]),
    ],
)
def test_several_statements_are_walked_with_nextset(run, text, sets):
    async def body(conn):
        cur = conn.cursor()
        await aw(cur.execute(text))
        got = [await current(cur)]
        while cur.nextset():
            got.append(await current(cur))
        assert got == sets
        assert cur.nextset() is None  # and stays so
        await aw(cur.execute("select 9"))  # a new statement forgets the old sets
        assert await aw(cur.fetchall()) == [(9,)] and cur.nextset() is None

    run(body, autocommit=True)


def test_an_insert_then_a_select_in_one_text(run):
    async def body(conn):
        cur = conn.cursor()
        await aw(cur.execute("create temp table ins (id int)"))
        await aw(cur.execute("insert into ins values (1), (2), (3); select count(*) from ins"))
        assert (cur.statusmessage, cur.rowcount, cur.description) == ("INSERT 0 3", 3, None)
        with pytest.raises(raza.ProgrammingError):
            await aw(cur.fetchone())  # the INSERT returned no rows
        assert cur.nextset() is True
        assert await aw(cur.fetchone()) == (3,)
        assert cur.nextset() is None

    run(body, autocommit=True)


def test_an_error_in_a_later_statement_raises_at_execute(run):
    async def body(conn):
        cur = conn.cursor()
        await aw(cur.execute("create temp table later (id int)"))
        with pytest.raises(raza.errors.DivisionByZero) as info:
            await aw(cur.execute("insert into later values (1); select 1/0; insert into later values (2)"))
        assert info.value.sqlstate == "22012"
        assert info.value.diag.message_primary == "division by zero"
        # One implicit transaction: the first INSERT went with the error.
        await aw(cur.execute("select count(*) from later"))
        assert await aw(cur.fetchone()) == (0,)
        with pytest.raises(raza.ProgrammingError) as info:
            await aw(cur.execute("select 1; select nosuchcolumn"))
        assert info.value.sqlstate == "42703"

    run(body, autocommit=True)


@pytest.mark.parametrize("autocommit", [True, False])
def test_a_text_of_no_statement_is_a_programming_error_and_begins_nothing(run, autocommit):
    async def body(conn):
        with pytest.raises(raza.ProgrammingError, match="Empty query"):
            await aw(conn.execute("; ;"))
        assert conn.info.transaction_status == raza.TransactionStatus.IDLE
        assert await aw((await aw(conn.execute("select 1"))).fetchone()) == (1,)

    run(body, autocommit=autocommit)


# ------------------------------------------------------------ executemany returning


def test_executemany_returning_keeps_each_sets_rows(run):
    async def body(conn):
        cur = conn.cursor()
        await aw(cur.execute("create temp table ret (id serial primary key, v text)"))
        await aw(
            cur.executemany("insert into ret (v) values (%s) returning id, v", [("a",), ("b",), ("c",)], returning=True)
        )
        assert cur.rowcount == 3  # the total, until nextset() moves on
        assert [c.name for c in cur.description] == ["id", "v"]
        got = [await aw(cur.fetchall())]
        while cur.nextset():
            assert cur.rowcount == 1 and cur.statusmessage == "INSERT 0 1"
            got.append(await aw(cur.fetchall()))
        assert got == [[(1, "a")], [(2, "b")], [(3, "c")]]
        # A statement returning no rows: one set per parameter set all the same.
        await aw(cur.executemany("update ret set v = v || '!' where id <= %s", [(1,), (3,)], returning=True))
        assert cur.rowcount == 4 and cur.description is None and cur.statusmessage == "UPDATE 1"
        assert cur.nextset() and cur.statusmessage == "UPDATE 3" and cur.nextset() is None
        # Without returning, nothing is kept.
        await aw(cur.executemany("insert into ret (v) values (%s) returning id", [("d",), ("e",)]))
        assert cur.rowcount == 2 and cur.nextset() is None

    run(body, autocommit=True)


def test_executemany_returning_a_failing_set_keeps_nothing(run):
    async def body(conn):
        cur = conn.cursor()
        await aw(cur.execute("create temp table uniq (id int primary key)"))
        with pytest.raises(raza.IntegrityError):
            await aw(cur.executemany("insert into uniq values (%s) returning id", [(1,), (2,), (1,)], returning=True))
        assert cur.nextset() is None
        await aw(cur.execute("select count(*) from uniq"))
        assert await aw(cur.fetchone()) == (0,)
        await aw(cur.executemany("insert into uniq values (%s) returning id", [], returning=True))
        assert cur.rowcount == 0 and cur.nextset() is None

    run(body, autocommit=True)


# ------------------------------------------------------------ stream


def _rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def test_stream_of_many_rows_stays_in_bounded_memory(run):
    # 100,000 rows of 1 kB: 100 MB if they were held at once.
    async def body(conn):
        cur = conn.cursor()
        stream = cur.stream("select g, repeat('x', 1000) from generate_series(1, %s) g", (100_000,))
        count = total = 0
        start = peak = _rss_kib()
        async with closing(stream):
            iterator = stream.__aiter__() if hasattr(stream, "__aiter__") else iter(stream)
            while True:
                try:
                    row = await aw(iterator.__anext__() if hasattr(iterator, "__anext__") else next(iterator))
                except (StopIteration, StopAsyncIteration):
                    break
                count += 1
                total += row[0]
                if count % 10_000 == 0:
                    peak = max(peak, _rss_kib())
        assert (count, total) == (100_000, 100_000 * 100_001 // 2)
        # A sanitizer's quarantine keeps freed memory: the bound holds without one.
        if "asan" not in os.environ.get("LD_PRELOAD", ""):
            assert peak - start < 30_000  # kB
        assert (cur.rowcount, cur.statusmessage) == (100_000, "SELECT 100000")
        assert [c.name for c in cur.description] == ["g", "repeat"]

    run(body, autocommit=True)


@pytest.mark.parametrize("autocommit", [True, False])
def test_leaving_a_stream_early_leaves_the_connection_usable(run, autocommit):
    async def body(conn):
        cur = conn.cursor()
        if not autocommit:
            await aw(cur.execute("create temp table kept (id int)"))
            await aw(cur.execute("insert into kept values (7)"))
        async with closing(cur.stream("select generate_series(1, 10000000)")) as stream:
            if hasattr(stream, "__anext__"):
                first = await stream.__anext__()
            else:
                first = next(stream)
            assert first == (1,)
        await aw(cur.execute("select 2"))
        assert await aw(cur.fetchall()) == [(2,)]
        if not autocommit:
            # Inside a transaction block the rest was read: the transaction is intact.
            assert conn.info.transaction_status == raza.info.TransactionStatus.INTRANS
            await aw(cur.execute("select id from kept"))
            assert await aw(cur.fetchall()) == [(7,)]
            await aw(conn.rollback())

    run(body, autocommit=autocommit)


def test_an_async_stream_left_by_break_ends_when_collected(arun):
    async def body():
        async with await raza.AsyncConnection.connect(autocommit=True) as conn:
            cur = conn.cursor()
            async for row in cur.stream("select generate_series(1, 10000000)"):
                assert row == (1,)
                break
            gc.collect()
            await cur.execute("select 3")
            assert await cur.fetchall() == [(3,)]

    arun(body)


def test_a_cancelled_task_ends_its_stream_and_other_tasks_wait_for_it(arun):
    async def body():
        async with await raza.AsyncConnection.connect(autocommit=True) as conn:
            seen = []

            async def consume():
                async for row in conn.cursor().stream(
                    "select g, repeat('x', 9000), pg_sleep(0.05) from generate_series(1, 40) g"
                ):
                    seen.append(row[0])

            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(consume(), 0.5)
            assert 0 < len(seen) < 40
            # Another task's statement waits for the stream instead of being refused.
            seen.clear()
            streaming = asyncio.ensure_future(consume())
            while len(seen) < 2:
                await asyncio.sleep(0.01)
            cur = await asyncio.wait_for(conn.execute("select 6"), 120)
            assert streaming.done() and len(seen) == 40 and await cur.fetchall() == [(6,)]

    arun(body)


def test_closing_the_connection_in_a_streams_loop(run):
    async def body(conn):
        stream = conn.cursor().stream("select generate_series(1, 100000)")
        anext_ = stream.__anext__ if hasattr(stream, "__anext__") else stream.__next__
        assert await aw(anext_()) == (1,)
        await aw(conn.close())
        with pytest.raises(raza.InterfaceError):
            await aw(anext_())
        assert conn.closed

    run(body, autocommit=True)


def test_an_error_mid_stream_raises_the_servers_class(run):
    async def body(conn):
        cur = conn.cursor()
        got = []
        with pytest.raises(raza.errors.DivisionByZero) as info:
            stream = cur.stream("select 10 / (3 - g) from generate_series(1, 5) g")
            if hasattr(stream, "__aiter__"):
                async for row in stream:
                    got.append(row)
            else:
                for row in stream:
                    got.append(row)
        assert got == [(5,), (10,)]
        assert info.value.sqlstate == "22012"
        await aw(cur.execute("select 4"))
        assert await aw(cur.fetchall()) == [(4,)]
        with pytest.raises(raza.ProgrammingError):
            await rows_of(cur.stream("select 1; select 2"))  # one statement only
        with pytest.raises(raza.errors.UndefinedColumn):
            await rows_of(cur.stream("select nosuchcolumn"))

    run(body, autocommit=True)


def test_a_stream_refused_before_sending_begins_nothing(run):
    async def body(conn):
        cur = conn.cursor()
        with pytest.raises(raza.ProgrammingError):
            await rows_of(cur.stream("select %s", [object()]))  # no adapter for it
        with pytest.raises(raza.NotSupportedError):
            await rows_of(cur.stream("copy (select 1) to stdout"))
        assert conn.info.transaction_status == raza.info.TransactionStatus.IDLE
        assert await rows_of(cur.stream("select 1")) == [(1,)]
        assert conn.info.transaction_status == raza.info.TransactionStatus.INTRANS

    run(body)


def test_stream_with_params_row_factory_and_no_rows(run):
    async def body(conn):
        cur = conn.cursor(row_factory=dict_row)
        assert await rows_of(cur.stream("select g as n from generate_series(1, %(k)s) g", {"k": 3})) == [
            {"n": 1},
            {"n": 2},
            {"n": 3},
        ]
        assert await rows_of(cur.stream("select 1 as n where false")) == []
        assert cur.rowcount == 0 and [c.name for c in cur.description] == ["n"]
        await aw(cur.execute("create temp table st (id int)"))
        assert await rows_of(cur.stream("insert into st values (1), (2)")) == []
        assert (cur.rowcount, cur.statusmessage) == (2, "INSERT 0 2")

    run(body, autocommit=True)


def test_the_connection_refuses_other_statements_during_a_stream(run):
    async def body(conn):
        cur, other = conn.cursor(), conn.cursor()
        count = 0
        stream = cur.stream("select generate_series(1, 3)")
        async with closing(stream):
            iterator = stream.__aiter__() if hasattr(stream, "__aiter__") else iter(stream)
            while True:
                try:
                    await aw(iterator.__anext__() if hasattr(iterator, "__anext__") else next(iterator))
                except (StopIteration, StopAsyncIteration):
                    break
                count += 1
                with pytest.raises(raza.ProgrammingError, match="stream"):
                    await aw(other.execute("select 1"))
                with pytest.raises(raza.ProgrammingError, match="stream"):
                    await aw(conn.commit())
        assert count == 3
        await aw(other.execute("select 1"))
        assert await aw(other.fetchall()) == [(1,)]

    run(body, autocommit=True)


# ------------------------------------------------------------ as_bytes


def test_as_bytes_is_in_the_client_encoding(run):
    async def body(conn):
        await aw(conn.execute("set client_encoding to 'LATIN1'"))
        query = sql.SQL("select {}, {} from {}").format("café", sql.Identifier("né"), sql.Identifier("t"))
        text = query.as_string(conn)
        assert text == "select 'café', \"né\" from \"t\""
        assert query.as_bytes(conn) == text.encode("latin-1")
        assert query.as_bytes(conn.cursor()) == text.encode("latin-1")
        assert sql.SQL("select 1").as_bytes(None) == b"select 1"
        with pytest.raises(raza.DataError):
            sql.SQL("select '€'").as_bytes(conn)  # LATIN1 has no euro sign
        await aw(conn.execute("set client_encoding to 'UTF8'"))
        assert query.as_bytes(conn) == text.encode("utf-8")

    run(body, autocommit=True)
