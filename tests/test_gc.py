"""The cyclic collector and the module's objects: a reference cycle through a
connection is freed by gc.collect(), and the freed connection's server
backend goes away; without a cycle, queries and sources keep their
connection alive as before."""

import gc
import threading
import time

import pytest

import _pg


@pytest.fixture
def probe():
    """A connection that watches the others' backends."""
    c = _pg.connect()
    yield c
    c.close()


def backend_pid(c):
    return c.query("select pg_backend_pid()").getresult()[0][0]


def backend_alive(probe, pid):
    return probe.query("select 1 from pg_stat_activity where pid = $1", (pid,)).ntuples() == 1


def backend_gone(probe, pid, timeout=10.0):
    """The backend exits a moment after the client has finished the
    connection; poll for it."""
    deadline = time.monotonic() + timeout
    while backend_alive(probe, pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def receiver_refers_to_connection(c):
    c.set_notice_receiver(lambda notice: c)


def hook_refers_to_connection(c):
    c.set_cast_hook(lambda value, oid: c)


def hook_refers_to_query(c):
    q = c.query("select 1")
    c.set_cast_hook(lambda value, oid: q)


def receiver_refers_to_source(c):
    s = c.source()
    s.execute("select 1")
    c.set_notice_receiver(lambda notice: s)


class Holder:
    def __init__(self, c):
        self.c = c

    def receive(self, notice):
        pass


def receiver_is_method_of_holder(c):
    c.set_notice_receiver(Holder(c).receive)


def cycle_of_two_connections(c):
    other = _pg.connect()
    other.set_cast_hook(lambda value, oid: c)
    c.set_cast_hook(lambda value, oid: other)


CYCLES = [receiver_refers_to_connection, hook_refers_to_connection, hook_refers_to_query,
          receiver_refers_to_source, receiver_is_method_of_holder, cycle_of_two_connections]


@pytest.mark.parametrize("make_cycle", CYCLES, ids=lambda f: f.__name__)
def test_cycle_through_a_connection_is_collected(probe, make_cycle):
    c = _pg.connect()
    pid = backend_pid(c)
    make_cycle(c)
    del c
    gc.collect()
    assert backend_gone(probe, pid)


def test_collector_sees_the_references(cnx):
    hook, receiver = (lambda value, oid: None), (lambda notice: None)
    cnx.set_cast_hook(hook)
    cnx.set_notice_receiver(receiver)
    q, s = cnx.query("select 1"), cnx.source()
    assert all(gc.is_tracked(o) for o in (cnx, q, s))
    assert {id(o) for o in gc.get_referents(cnx)} == {id(hook), id(receiver)}
    assert gc.get_referents(q) == [cnx] and gc.get_referents(s) == [cnx]


@pytest.mark.parametrize("derive", ["query", "source"])
def test_query_and_source_keep_their_connection_alive(probe, derive):
    c = _pg.connect()
    pid = backend_pid(c)
    d = c.query("select pg_backend_pid()") if derive == "query" else c.source()
    del c
    gc.collect()
    time.sleep(0.2)
    assert backend_alive(probe, pid)
    if derive == "query":
        assert d.getresult() == [(pid,)]
    else:
        d.execute("select pg_backend_pid()")
        assert d.fetch() == [(str(pid),)]
    del d
    assert backend_gone(probe, pid)


def test_finaliser_in_the_cycle_still_uses_the_connection(probe):
    """The collector runs the finalisers of a cycle before it clears the
    connection: until then the connection works, notice receiver included."""
    seen = []

    class Last:
        def __init__(self, c):
            self.c = c

        def receive(self, notice):
            seen.append(notice.primary)

        def __del__(self):
            self.c.query("do $$ begin raise notice 'last words'; end $$")

    c = _pg.connect()
    pid = backend_pid(c)
    c.set_notice_receiver(Last(c).receive)
    c.query("do $$ begin raise notice 'first'; end $$")
    del c
    gc.collect()
    assert seen == ["first", "last words"]
    assert backend_gone(probe, pid)


def test_connections_freed_while_another_thread_walks_the_collector(probe):
    """Freeing a connection releases the interpreter lock around the end of
    its libpq connection; a thread that meanwhile walks (or runs) the
    collector never reaches the dying record."""
    stop = threading.Event()
    seen = []

    def walk():
        while not stop.is_set():
            seen.append(sum(type(o).__name__ == "Connection" for o in gc.get_objects()))
            gc.collect()

    thread = threading.Thread(target=walk)
    thread.start()
    pids = []
    try:
        for n in range(12):
            c = _pg.connect()
            pids.append(backend_pid(c))
            if n % 2:
                receiver_refers_to_connection(c)
            del c
            if n % 3 == 0:
                gc.collect()
    finally:
        stop.set()
        thread.join()
    gc.collect()
    assert seen
    assert all(backend_gone(probe, pid) for pid in pids)
