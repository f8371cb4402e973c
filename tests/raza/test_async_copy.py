"""COPY on the asyncio driver: both directions, failure inside the block, and
cancellation that leaves nothing stored and nothing running."""

import asyncio

import pytest

import raza

AC = raza.AsyncConnection


async def table(conn):
    await conn.execute("drop table if exists aio_copy")
    await conn.execute("create table aio_copy (id int, name text, data bytea)")


def count(pid=None):
    with raza.connect(autocommit=True) as c:
        n = c.execute("select count(*) from aio_copy").fetchone()[0]
        running = None
        if pid is not None:
            running = c.execute(
                "select count(*) from pg_stat_activity where pid = %s and state = 'active'", [pid]
            ).fetchone()[0]
        return n, running


def test_copy_in_and_out(arun):
    async def body():
        async with await AC.connect(autocommit=True) as conn:
            await table(conn)
            cur = conn.cursor()
            async with cur.copy("copy aio_copy (id, name, data) from stdin") as copy:
                for i in range(3000):
                    await copy.write_row((i, f"tab\there {i}" if i % 2 else None, b"\x00\xff"))
                await copy.write("5000\tplain\t\\\\x01\n")
                await copy.write(b"5001\tbytes\t\\N\n")
            assert cur.rowcount == 3002
            async with cur.copy("copy (select id, name from aio_copy order by id) to stdout") as copy:
                rows = [r async for r in copy.rows()]
            assert len(rows) == 3002 and cur.rowcount == 3002
            assert rows[0] == ("0", None) and rows[1] == ("1", "tab\there 1") and rows[-1] == ("5001", "bytes")
            async with cur.copy("copy (select 1 union all select 2) to stdout") as copy:
                assert await copy.read() == b"1\n"
                assert [c async for c in copy] == [b"2\n"]
                assert await copy.read() == b""
            # copy() with parameters inlines them as literals.
            async with cur.copy("copy (select %s::text) to stdout", ["it's"]) as copy:
                assert [r async for r in copy.rows()] == [("it's",)]
            with pytest.raises(raza.ProgrammingError):
                async with cur.copy("select 1"):
                    pass
            assert await (await conn.execute("select 1")).fetchone() == (1,)

    arun(body)


@pytest.mark.parametrize("autocommit", [True, False])
def test_exception_in_copy_block_stores_nothing(arun, autocommit):
    async def body():
        async with await AC.connect(autocommit=True) as setup:
            await table(setup)
        async with await AC.connect(autocommit=autocommit) as conn:
            cur = conn.cursor()
            with pytest.raises(KeyError):
                async with cur.copy("copy aio_copy (id) from stdin") as copy:
                    for i in range(5000):
                        await copy.write_row((i,))
                    raise KeyError("stop")
            if not autocommit:
                await conn.rollback()
            assert count()[0] == 0
            # An unreadable row: the server's error, and the connection usable.
            with pytest.raises(raza.DataError):
                async with cur.copy("copy aio_copy (id) from stdin") as copy:
                    await copy.write("not a number\n")
            if not autocommit:
                await conn.rollback()
            with pytest.raises(RuntimeError):
                async with cur.copy("copy (select generate_series(1, 1000000)) to stdout") as copy:
                    await copy.read()
                    raise RuntimeError
            if not autocommit:
                await conn.rollback()
            assert await (await conn.execute("select 2")).fetchone() == (2,)

    arun(body)


@pytest.mark.parametrize("direction", ["in", "out"])
def test_cancelled_copy_leaves_nothing_running(arun, direction):
    async def body():
        async with await AC.connect(autocommit=True) as conn:
            await table(conn)
            cur = conn.cursor()

            async def copy_in():
                async with cur.copy("copy aio_copy (id) from stdin") as copy:
                    for i in range(10**9):
                        await copy.write_row((i,))
                        if i % 1000 == 0:
                            await asyncio.sleep(0)

            async def copy_out():
                sql = "copy (select g, pg_sleep(0.001) from generate_series(1, 1000000) g) to stdout"
                async with cur.copy(sql) as copy:
                    async for _ in copy:
                        pass

            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(copy_in() if direction == "in" else copy_out(), 0.5)
            n, running = count(conn.info.backend_pid)
            assert n == 0 and running == 0
            assert await (await conn.execute("select 3")).fetchone() == (3,)

    arun(body)
