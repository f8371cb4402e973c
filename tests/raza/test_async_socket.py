"""The asyncio connection's reader on its socket: it stays registered between
statements, yet never spins the loop on input nobody waits for, and never
outlives the socket."""

import asyncio
import gc
import socket

import pytest

import raza
from raza import _waiting

AC = raza.AsyncConnection


@pytest.fixture
def reader_calls(monkeypatch):
    """Counts the calls of every connection's socket reader."""
    calls = []
    original = _waiting.Socket._on_read

    def counting(self):
        calls.append(self.fd)
        original(self)

    monkeypatch.setattr(_waiting.Socket, "_on_read", counting)
    return calls


def test_notify_on_idle_connection_does_not_spin_the_loop(arun, reader_calls):
    async def body():
        async with await AC.connect(autocommit=True) as conn:
            await conn.execute("listen sock_ch")
            for _ in range(3):  # the reader is registered and stays
                await conn.execute("select 1")
            reader_calls.clear()
            async with await AC.connect(autocommit=True) as other:
                await other.execute("notify sock_ch, 'idle'")
            # Nobody reads the notification: the loop must not call the reader on
            # every turn while it sits in the socket.
            await asyncio.sleep(0.2)
            assert reader_calls.count(conn._fd) <= 3
            # What came is still delivered, and statements still run.
            assert (await (await conn.execute("select 2")).fetchone()) == (2,)
            got = [n.payload async for n in conn.notifies(timeout=2, stop_after=1)]
            assert got == ["idle"]

    arun(body)


def test_statements_reuse_the_reader(arun, reader_calls):
    async def body():
        async with await AC.connect(autocommit=True) as conn:
            cur = conn.cursor()
            for i in range(50):
                await cur.execute("select %s::int", [i])
                assert await cur.fetchone() == (i,)
            # About one call per statement: a reader removed and added again, or
            # one that the loop keeps calling, would show here.
            assert 40 <= reader_calls.count(conn._fd) <= 120

    arun(body)


async def _fd_number_is_free(fd):
    """True when a new socket that gets descriptor `fd` is watched by the loop
    like any other (a reader left on the old one would stand in its way)."""
    loop = asyncio.get_running_loop()
    if hasattr(loop, "_selector"):
        with pytest.raises(KeyError):
            loop._selector.get_key(fd)
    pairs = []
    try:
        for _ in range(20):
            pairs.append(socket.socketpair())
            a, b = pairs[-1]
            if a.fileno() == fd:
                break
        else:
            pytest.skip("the descriptor number was not reused")
        seen = loop.create_future()
        loop.add_reader(a, lambda: seen.done() or seen.set_result(True))
        try:
            b.send(b"x")
            return await asyncio.wait_for(seen, 2)
        finally:
            loop.remove_reader(a)
    finally:
        for a, b in pairs:
            a.close()
            b.close()


@pytest.mark.parametrize("how", ["close", "drop", "lost"])
def test_connection_gone_leaves_no_reader(arun, how):
    async def body():
        conn = await AC.connect(autocommit=True)
        await conn.execute("select 1")
        fd = conn._fd
        if how == "close":
            await conn.close()
        elif how == "lost":
            pid = conn.info.backend_pid
            async with await AC.connect(autocommit=True) as other:
                await other.execute("select pg_terminate_backend(%s)", [pid])
            with pytest.raises(raza.OperationalError):
                await conn.execute("select 1")
            assert conn.closed
        del conn
        gc.collect()
        assert await _fd_number_is_free(fd)

    arun(body)
