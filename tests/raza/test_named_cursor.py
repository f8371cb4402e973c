"""Named (server-side) cursors: DECLARE, FETCH in batches of itersize, scroll, close."""

import pytest

import raza
import raza.connection


@pytest.fixture
def sent(monkeypatch):
    """Every statement raza sends through typed execution, with the row count it got."""
    log = []
    real = raza.connection._typed_execute

    def spy(cnx, sql, params, adapters):
        res = real(cnx, sql, params, adapters)
        log.append((sql, res.ntuples))
        return res

    monkeypatch.setattr(raza.connection, "_typed_execute", spy)
    return log


def test_iteration_fetches_in_batches_of_itersize(conn, sent):
    cur = conn.cursor("big")
    cur.itersize = 100
    cur.execute("select g, md5(g::text) from generate_series(1, 10000) g")
    total = 0
    for i, (g, h) in enumerate(cur, 1):
        assert g == i
        total += 1
    assert total == 10000 and cur.rownumber == 10000 and cur.rowcount == 10000
    fetches = [(sql, n) for sql, n in sent if sql.startswith("FETCH")]
    assert all(sql == 'FETCH FORWARD 100 FROM "big"' for sql, _ in fetches)
    assert [n for _, n in fetches] == [100] * 100 + [0]
    assert sent[0][0] == "BEGIN"
    assert sent[1][0].startswith('DECLARE "big" CURSOR FOR select')
    cur.close()
    assert sent[-1][0] == 'CLOSE "big"'


def test_fetch_and_scroll_in_the_middle_of_an_iteration(conn):
    cur = conn.cursor("mid", scrollable=True)
    cur.itersize = 4
    cur.execute("select g from generate_series(0, 13) g")
    seen = []
    for (g,) in cur:
        seen.append(g)
        if g == 1:
            assert cur.fetchone() == (2,)  # inside the batch
        elif g == 3:
            assert cur.fetchmany(2) == [(4,), (5,)]  # past it: another batch
        elif g == 7:
            cur.scroll(1)
    assert seen == [0, 1, 3, 6, 7, 9, 10, 11, 12, 13]
    assert cur.rownumber == 14
    cur.execute("select g from generate_series(0, 9) g")
    for (g,) in cur:
        cur.execute("select 'again'")  # a new statement ends the iteration of the old one
    assert g == 0 and cur.fetchall() == [("again",)]


def test_fetch_methods_and_description(conn):
    cur = conn.cursor("mixed")
    cur.itersize = 4
    cur.execute("select g, %s::text as label from generate_series(1, 10) g", ("x",))
    assert [c.name for c in cur.description] == ["g", "label"]
    assert cur.description[0].type_code == 23
    assert cur.fetchone() == (1, "x")
    assert cur.fetchmany(5) == [(i, "x") for i in range(2, 7)]
    assert cur.fetchall() == [(i, "x") for i in range(7, 11)]
    assert cur.fetchone() is None and cur.fetchall() == [] and cur.fetchmany(3) == []


def test_empty_result_and_reuse(conn):
    cur = conn.cursor("again")
    cur.execute("select 1 where false")
    assert cur.fetchall() == [] and list(cur) == []
    assert cur.description[0].name == "?column?"
    cur.execute("select 2")  # the first declaration is closed and the name reused
    assert cur.fetchall() == [(2,)]


def test_scroll_on_a_scrollable_cursor(conn):
    cur = conn.cursor("sc", scrollable=True)
    cur.itersize = 3
    cur.execute("select g from generate_series(0, 19) g")
    cur.scroll(10)
    assert cur.fetchone() == (10,) and cur.rownumber == 11
    cur.scroll(-9)
    assert cur.fetchone() == (2,)
    cur.scroll(15, "absolute")
    assert cur.fetchmany(2) == [(15,), (16,)]
    cur.scroll(0, "absolute")
    assert cur.fetchone() == (0,)
    with pytest.raises(IndexError):
        cur.scroll(25, "absolute")
    assert cur.fetchone() == (1,)  # the position is kept
    with pytest.raises(IndexError):
        cur.scroll(-5)


def test_backward_scroll_refused_by_a_no_scroll_cursor(conn):
    cur = conn.cursor("ns", scrollable=False)
    cur.itersize = 2
    cur.execute("select g from generate_series(0, 9) g")
    cur.scroll(5)
    assert cur.fetchone() == (5,)
    with pytest.raises(raza.Error) as e:
        cur.scroll(0, "absolute")
    assert e.value.sqlstate == "55000"


def test_cursor_dies_with_its_transaction_unless_held(conn):
    cur = conn.cursor("plain")
    cur.execute("select 1")
    conn.commit()
    cur.close()  # nothing to close on the server, and no error
    held = conn.cursor("held", withhold=True)
    held.itersize = 1
    held.execute("select g from generate_series(1, 3) g")
    conn.commit()
    assert list(held) == [(1,), (2,), (3,)]
    held.close()
    assert conn.execute("select count(*) from pg_cursors where name = 'held'").fetchone() == (0,)


def test_autocommit_declares_with_hold(aconn):
    cur = aconn.cursor("auto")
    cur.execute("select g from generate_series(1, 5) g")
    assert "WITH HOLD" in cur.query
    assert cur.fetchall() == [(i,) for i in range(1, 6)]
    cur.close()
    assert aconn.execute("select count(*) from pg_cursors where name = 'auto'").fetchone() == (0,)


def test_named_cursor_refuses_executemany_and_closed_use(conn):
    cur = conn.cursor("nope")
    with pytest.raises(raza.ProgrammingError):
        cur.fetchone()
    with pytest.raises(raza.NotSupportedError):
        cur.executemany("select %s", [(1,)])
    cur.execute("select 1")
    cur.close()
    cur.close()
    with pytest.raises(raza.InterfaceError):
        cur.fetchone()
    with pytest.raises(raza.ProgrammingError):
        conn.cursor('bad"name\0')


def _on_server(c):
    """The session's open cursors, asked through the core so that raza does nothing first."""
    return [r[0] for r in c.pgconn.query("select name from pg_cursors order by name").getresult()]


def _held_cursor(c, name="held"):
    cur = c.cursor(name, withhold=True)
    cur.itersize = 2
    cur.execute("select g from generate_series(1, 10) g")
    c.commit()
    return cur


# A finalizer must not raise: pytest turns what it would print into a failure.
no_unraisable = pytest.mark.filterwarnings("error::pytest.PytestUnraisableExceptionWarning")


@no_unraisable
@pytest.mark.parametrize("autocommit", [True, False])
def test_collected_held_cursor_is_closed_on_the_server(autocommit):
    with raza.connect(autocommit=autocommit) as c:
        cur = _held_cursor(c)
        assert cur.fetchone() == (1,) and _on_server(c) == ["held"]
        del cur
        assert _on_server(c) == []
        c.cursor("plain").execute("select 1")  # declared in a transaction: it ends with it
        c.commit()
        assert _on_server(c) == []


def _drop_in_adapter(c, holder):
    class Dropper:
        pass

    def adapt(value):
        holder.clear()
        return 7

    c.register_adapter(Dropper, adapt)
    assert c.execute("select %s::int", (Dropper(),)).fetchone() == (7,)


def _drop_in_loader(c, holder):
    def load(text):
        holder.clear()
        return text

    c.register_loader("int4", load)
    assert c.execute("select 7").fetchone() == ("7",)
    c.register_loader("int4", None)


def _drop_in_copy(c, holder):
    with c.cursor().copy("copy (select g from generate_series(1, 3) g) to stdout") as cp:
        assert cp.read() == b"1\n"
        holder.clear()
        assert list(cp) == [b"2\n", b"3\n"]


@no_unraisable
@pytest.mark.parametrize("drop", [_drop_in_adapter, _drop_in_loader, _drop_in_copy],
                         ids=["adapter", "loader", "copy"])
def test_cursor_collected_during_an_operation_is_closed_by_the_next(aconn, drop):
    holder = [_held_cursor(aconn)]
    drop(aconn, holder)
    assert not holder
    assert _on_server(aconn) == ["held"]  # nothing ran in the middle of the operation
    assert aconn.execute("select 1").fetchone() == (1,)
    assert _on_server(aconn) == []


@no_unraisable
def test_cursor_collected_while_another_thread_uses_the_connection(aconn):
    import threading

    holder = [_held_cursor(aconn)]
    in_copy, dropped, seen = threading.Event(), threading.Event(), []

    def copier():
        with aconn.cursor().copy("copy (select 1) to stdout") as cp:
            in_copy.set()
            # A finalizer that waited for the connection would hold `dropped` back.
            seen.append(dropped.wait(10))
            assert list(cp) == [b"1\n"]

    t = threading.Thread(target=copier)
    t.start()
    try:
        assert in_copy.wait(10)
        holder.clear()
        dropped.set()
    finally:
        dropped.set()
        t.join(20)
    assert seen == [True] and not t.is_alive()
    aconn.execute("select 1")
    assert _on_server(aconn) == []


@no_unraisable
@pytest.mark.parametrize("how", ["close", "collect"])
def test_held_cursor_left_in_a_failed_transaction_is_closed_after_it(conn, how):
    holder = [_held_cursor(conn)]
    with pytest.raises(raza.DataError):
        conn.execute("select 1 / 0")
    if how == "close":
        holder[0].close()
    holder.clear()
    conn.rollback()
    assert _on_server(conn) == []
