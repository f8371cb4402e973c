import itertools
import os

import pytest

import pgserver
import raza

_ports = itertools.count(55000 + os.getpid() % 4000, 500)


@pytest.fixture
def opened():
    """The connections a test's fixtures opened, so that a teardown can close them first."""
    conns = []
    yield conns
    for c in conns:
        c.close()


@pytest.fixture
def conn(opened):
    """A raza connection (autocommit off), closed afterwards."""
    c = raza.connect()
    opened.append(c)
    yield c
    c.close()


@pytest.fixture
def aconn():
    """A raza connection in autocommit mode, closed afterwards."""
    c = raza.connect(autocommit=True)
    yield c
    c.close()


@pytest.fixture
def table(aconn, opened):
    """A fresh table raza_t (id int primary key, name text), dropped afterwards."""
    aconn.execute("drop table if exists raza_t")
    aconn.execute("create table raza_t (id int primary key, name text)")
    yield "raza_t"
    for c in opened:  # an open transaction of theirs would hold the table's lock
        c.close()
    aconn.execute("drop table if exists raza_t")


_LOOPS = ["asyncio", "uvloop"]


@pytest.fixture(params=_LOOPS)
def arun(request):
    """Runs a coroutine function in a new event loop (the standard one, then uvloop
    when it is installed), bounded by a time-out so that a hang fails in seconds."""
    import asyncio

    def run(body, timeout=30):
        async def main():
            return await asyncio.wait_for(body(), timeout)

        if request.param == "uvloop":
            uvloop = pytest.importorskip("uvloop")
            return uvloop.run(main())
        return asyncio.run(main())

    return run


@pytest.fixture(scope="module")
def own_server():
    """A throwaway server of the module's own, which its tests may stop and start."""
    server = pgserver.Cluster(next(_ports), prefix="raza-pool-pg-")
    try:
        server.start()
        yield server
    finally:
        server.remove()
