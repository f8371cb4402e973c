"""AsyncCursor, AsyncServerCursor and transaction() blocks of the asyncio driver."""

import pytest

import raza

AC = raza.AsyncConnection


async def fresh_table(conn, name="aio_c"):
    await conn.execute(f"drop table if exists {name}")
    await conn.execute(f"create table {name} (id int primary key, name text)")
    return name


def test_cursor_execute_executemany_and_counts(arun):
    async def body():
        async with await AC.connect(autocommit=True) as conn:
            t = await fresh_table(conn)
            async with conn.cursor() as cur:
                await cur.executemany(f"insert into {t} values (%s, %s)", [(i, f"n{i}") for i in range(500)])
                assert cur.rowcount == 500
                await cur.execute(f"update {t} set name = name || '!' where id < %(n)s", {"n": 10})
                assert cur.rowcount == 10 and cur.statusmessage == "UPDATE 10" and cur.description is None
                await cur.execute(f"select id, name from {t} order by id")
                assert cur.rowcount == 500
                assert await cur.fetchmany(3) == [(0, "n0!"), (1, "n1!"), (2, "n2!")]
                rest = [r async for r in cur]
                assert len(rest) == 497 and rest[-1] == (499, "n499")
                with pytest.raises(IndexError):
                    await cur.scroll(1000)
                # Several statements without parameters run through the simple protocol.
                await cur.execute("select 1; select 2")
                assert await cur.fetchall() == [(1,)]
                assert cur.nextset() and await cur.fetchall() == [(2,)]
                # A failing set in the pipeline stores nothing and raises its error.
                with pytest.raises(raza.IntegrityError):
                    await cur.executemany(f"insert into {t} values (%s, 'x')", [(1000,), (0,)])
                assert await (await conn.execute(f"select count(*) from {t}")).fetchone() == (500,)
                await cur.executemany(f"insert into {t} values (%s, 'x')", [])
                assert cur.rowcount == 0
            assert cur.closed
            with pytest.raises(raza.InterfaceError):
                await cur.execute("select 1")
            await conn.execute(f"drop table {t}")

    arun(body)


def test_transaction_blocks_nest_and_roll_back(arun):
    async def body():
        async with await AC.connect() as conn:
            other = await AC.connect(autocommit=True)
            t = await fresh_table(other)

            async def ids():
                return [r[0] for r in await (await other.execute(f"select id from {t} order by id")).fetchall()]

            async with conn.transaction() as tx:
                assert conn.info.transaction_status == raza.TransactionStatus.INTRANS
                await conn.execute(f"insert into {t} values (1, 'a')")
                async with conn.transaction():
                    await conn.execute(f"insert into {t} values (2, 'b')")
                    raise raza.Rollback()
                with pytest.raises(raza.IntegrityError):
                    async with conn.transaction():
                        await conn.execute(f"insert into {t} values (1, 'dup')")
                async with conn.transaction():
                    await conn.execute(f"insert into {t} values (3, 'c')")
                    async with conn.transaction():
                        await conn.execute(f"insert into {t} values (4, 'd')")
                        raise raza.Rollback(tx)  # up to and including the outer block
            assert await ids() == []
            async with conn.transaction():
                await conn.execute(f"insert into {t} values (5, 'e')")
                with pytest.raises(raza.ProgrammingError):
                    await conn.commit()
            assert await ids() == [5]
            with pytest.raises(ValueError):
                async with conn.transaction():
                    await conn.execute(f"insert into {t} values (6, 'f')")
                    raise ValueError
            assert await ids() == [5]
            async with conn.transaction(force_rollback=True):
                await conn.execute(f"insert into {t} values (7, 'g')")
            assert await ids() == [5]
            await other.execute(f"drop table {t}")
            await other.close()

    arun(body)


@pytest.mark.parametrize("autocommit", [False, True])
def test_server_cursor_fetches_in_batches(arun, autocommit):
    async def body():
        async with await AC.connect(autocommit=autocommit) as conn:
            cur = conn.cursor("aio_named")
            assert cur.itersize == 2000
            await cur.execute("select generate_series(1, %s) as n", [5000])
            assert cur.description[0].name == "n"
            assert await cur.fetchone() == (1,)
            assert await cur.fetchmany(2) == [(2,), (3,)]
            got = [r[0] async for r in cur]
            assert got == list(range(4, 5001)) and cur.rowcount == 5000
            await cur.close()
            cur = conn.cursor("aio_scroll", scrollable=True)
            await cur.execute("select generate_series(0, 9999)")
            await cur.scroll(7000, "absolute")
            assert await cur.fetchone() == (7000,)
            await cur.scroll(10, "absolute")
            assert await cur.fetchall() == [(i,) for i in range(10, 10000)]
            await cur.close()
            with pytest.raises(raza.NotSupportedError):
                await conn.cursor("x").executemany("select 1", [])
            # The cursor is gone on the server once closed.
            if not autocommit:
                n = await (await conn.execute("select count(*) from pg_cursors where name = 'aio_named'")).fetchone()
                assert n == (0,)

    arun(body)
