"""conn.notifies() of the asyncio driver."""

import asyncio

import pytest

import raza

AC = raza.AsyncConnection


def notify(channel, *payloads):
    with raza.connect(autocommit=True) as c:
        for p in payloads:
            c.execute("select pg_notify(%s, %s)", [channel, p])


def test_stop_after_keeps_the_rest_for_the_next_call(arun):
    async def body():
        async with await AC.connect(autocommit=True) as conn:
            await conn.execute("listen aio_ch")
            notify("aio_ch", "a", "b", "c")
            got = [n async for n in conn.notifies(stop_after=2)]
            assert [(n.channel, n.payload) for n in got] == [("aio_ch", "a"), ("aio_ch", "b")]
            assert got[0].pid > 0 and got[0].pid != conn.info.backend_pid
            got = [n.payload async for n in conn.notifies(stop_after=1)]
            assert got == ["c"]
            # Those that arrive while another statement runs wait for the next call.
            notify("aio_ch", "during")
            await conn.execute("select pg_sleep(0.1)")
            assert [n.payload async for n in conn.notifies(timeout=0.5)] == ["during"]

    arun(body)


def test_waits_through_the_loop_and_shares_the_connection(arun):
    async def body():
        async with await AC.connect(autocommit=True) as conn:
            await conn.execute("listen aio_ch2")

            async def later():
                await asyncio.sleep(0.2)
                # The connection stays usable by other tasks while notifies() waits.
                assert await (await conn.execute("select 5")).fetchone() == (5,)
                await asyncio.get_running_loop().run_in_executor(None, notify, "aio_ch2", "x")

            task = asyncio.create_task(later())
            got = [n.payload async for n in conn.notifies(timeout=5, stop_after=1)]
            await task
            assert got == ["x"]
            loop = asyncio.get_running_loop()
            start = loop.time()
            assert [n async for n in conn.notifies(timeout=0.3)] == []
            assert 0.25 < loop.time() - start < 2

    arun(body)


def test_notifies_ends_on_close_and_raises_on_lost_server(arun):
    async def body():
        conn = await AC.connect(autocommit=True)
        await conn.execute("listen aio_ch3")

        async def close_soon():
            await asyncio.sleep(0.2)
            await conn.close()

        task = asyncio.create_task(close_soon())
        assert [n async for n in conn.notifies(timeout=5)] == []
        await task
        conn = await AC.connect(autocommit=True)
        await conn.execute("listen aio_ch3")
        with raza.connect(autocommit=True) as killer:
            killer.execute("select pg_terminate_backend(%s)", [conn.info.backend_pid])
        with pytest.raises(raza.OperationalError):
            async for _ in conn.notifies(timeout=5):
                pass
        assert conn.closed
        with pytest.raises(ValueError):
            async for _ in conn.notifies(timeout=-1):
                pass

    arun(body)


def test_handlers_get_notifications_of_any_operation_and_may_start_tasks(arun, caplog):
    async def body():
        async with await AC.connect(autocommit=True) as conn:
            await conn.execute("listen aio_h")
            seen, echoed, tasks = [], [], []

            def bad(n):
                raise RuntimeError("boom")

            def handler(n):
                seen.append(n.payload)

                async def echo():  # a statement of its own waits for the connection
                    echoed.append(await (await conn.execute("select %s::text", [n.payload])).fetchone())

                tasks.append(asyncio.create_task(echo()))

            conn.add_notify_handler(bad)
            conn.add_notify_handler(handler)
            notify("aio_h", "a", "b")
            with caplog.at_level("ERROR", logger="raza"):
                assert await (await conn.execute("select pg_sleep(0.05), 1")).fetchone() == ("", 1)
            await asyncio.gather(*tasks)
            assert seen == ["a", "b"] and echoed == [("a",), ("b",)]
            assert sum("notify handler" in r.getMessage() for r in caplog.records) == 2
            # Handlers alone keep nothing for a notifies() never called.
            assert [n async for n in conn.notifies(timeout=0)] == []
            # Once it has been called, both get what comes.
            notify("aio_h", "c")
            assert [n.payload async for n in conn.notifies(timeout=5, stop_after=1)] == ["c"]
            assert seen[-1] == "c"
            conn.remove_notify_handler(handler)
            conn.remove_notify_handler(bad)
            notify("aio_h", "d")
            assert [n.payload async for n in conn.notifies(timeout=5, stop_after=1)] == ["d"]
            assert seen[-1] == "c"
            with pytest.raises(ValueError):
                conn.remove_notify_handler(handler)

    arun(body)
