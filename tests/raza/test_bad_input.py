"""Bad input of every kind gives an exception of the DB-API's tree (or the user's own
interrupt), sends no statement half, and leaves the connection usable."""

import threading

import pytest

import _pg
import raza

IDLE, INTRANS, INERROR = _pg.TRANS_IDLE, _pg.TRANS_INTRANS, _pg.TRANS_INERROR


def settled(conn, status=IDLE):
    """The connection is where it was before the bad call, and still works."""
    assert conn.transaction_status == status
    assert conn.execute("select 1").fetchone() == (1,)
    conn.rollback()


def copy_in(cur, row):
    with cur.copy("copy raza_t from stdin") as cp:
        cp.write_row(row)


def copy_only(cur, sql):
    with cur.copy(sql):
        pass


def write(cur, data):
    with cur.copy("copy raza_t from stdin") as cp:
        cp.write(data)


@pytest.mark.parametrize("call, after", [
    (lambda cur: cur.execute(None), IDLE),
    (lambda cur: cur.execute(b"select %s", 5), IDLE),
    (lambda cur: cur.execute("select %s", "ab"), IDLE),
    (lambda cur: cur.execute("select %(a)s", [1]), IDLE),
    (lambda cur: cur.execute("select %s, %s", (1,)), IDLE),
    (lambda cur: cur.execute("select %(a)s", {"b": 1}), IDLE),
    (lambda cur: cur.executemany("insert into raza_t values (%s, %s)", 5), IDLE),
    (lambda cur: cur.executemany("insert into raza_t values (%s, %s)", [(1, "a"), 5]), IDLE),
    (lambda cur: cur.executemany("insert into raza_t values (%s, %s)", [(1, "a"), (2,)]), IDLE),
    (lambda cur: cur.executemany("insert into raza_t values (%(a)s, 'x')", [{"a": 1}, {"b": 2}]), IDLE),
    (lambda cur: cur.executemany("insert into raza_t values (%s, %s)", [(1, "a"), (2, object())]), IDLE),
    (lambda cur: cur.execute("select 1").fetchmany("3"), INTRANS),
    (lambda cur: cur.execute("select 1").scroll("x"), INTRANS),
    (lambda cur: cur.fetchone(), IDLE),
    (lambda cur: list(cur), IDLE),
    (lambda cur: cur.execute("select 1 where false").connection.cursor().fetchall(), INTRANS),
    (lambda cur: cur.execute("set search_path to public").fetchall(), INTRANS),
    (lambda cur: cur.connection.cursor(3), IDLE),
    (lambda cur: cur.connection.cursor("n").fetchone(), IDLE),
    (lambda cur: cur.copy(5), IDLE),
    # A COPY text the core refuses before sending, or an empty one: the BEGIN is taken back.
    (lambda cur: copy_only(cur, "copy raza_t from stdin\0"), IDLE),
    (lambda cur: copy_only(cur, ""), IDLE),
    (lambda cur: copy_in(cur, 5), INERROR),
    (lambda cur: copy_in(cur, [object(), "x"]), INERROR),
    (lambda cur: write(cur, 5), INERROR),
    # COPY outside cursor.copy() is refused whole: the transaction opened for it is taken back.
    (lambda cur: cur.execute("copy (select 1) to stdout"), IDLE),
    (lambda cur: cur.execute("copy raza_t from stdin"), IDLE),
    (lambda cur: cur.execute("select 1; copy (select 2) to stdout; select 3"), IDLE),
    (lambda cur: cur.execute("insert into raza_t values (9, 'x'); copy raza_t from stdin"), IDLE),
])
def test_wrong_arguments_and_statements(conn, table, call, after):
    with pytest.raises((raza.ProgrammingError, raza.NotSupportedError)):
        call(conn.cursor())
    assert conn.transaction_status == after
    conn.rollback()
    settled(conn)
    assert conn.execute("select count(*) from raza_t").fetchone() == (0,)


class Thing:
    pass


def bad_adapter(exc):
    def adapt(value):
        raise exc
    return adapt


@pytest.mark.parametrize("exc, error", [
    (ZeroDivisionError("no"), raza.ProgrammingError),
    (TypeError("no"), raza.ProgrammingError),
    (ValueError("no"), raza.DataError),
    (raza.DataError("mine"), raza.DataError),
    (KeyboardInterrupt(), KeyboardInterrupt),
])
@pytest.mark.parametrize("how", ["execute", "executemany", "copy", "named"])
def test_adapters_that_raise(conn, table, exc, error, how):
    conn.register_adapter(Thing, bad_adapter(exc))
    cur = conn.cursor()
    with pytest.raises(error) as e:
        if how == "execute":
            cur.execute("insert into raza_t values (%s, %s)", (1, Thing()))
        elif how == "executemany":
            cur.executemany("insert into raza_t values (%s, %s)", [(1, "a"), (2, Thing())])
        elif how == "copy":
            copy_in(cur, [1, Thing()])
        else:
            conn.cursor("n").execute("select %s", (Thing(),))
    if error is not type(exc):
        assert e.value.__cause__ is exc
    # Nothing was sent, or what was sent is over as failed: the BEGIN opened for
    # it is taken back, a COPY that had begun fails its transaction.
    if how == "copy":
        assert conn.transaction_status == INERROR
        conn.rollback()
    settled(conn)
    assert conn.execute("select count(*) from raza_t").fetchone() == (0,)


@pytest.mark.parametrize("exc, error", [
    (ZeroDivisionError("no"), raza.DataError),
    (KeyboardInterrupt(), KeyboardInterrupt),
])
@pytest.mark.parametrize("named", [False, True])
def test_loaders_and_row_factories_that_raise(conn, exc, error, named):
    conn.register_loader("int4", bad_adapter(exc))
    cur = conn.cursor("n") if named else conn.cursor()
    cur.execute("select g, 'x' from generate_series(1, 3) g")
    with pytest.raises(error):
        cur.fetchone()
    with pytest.raises(error):
        list(cur)
    assert cur.rownumber == 0  # nothing was taken by the failed calls
    conn.register_loader("int4", None)  # the loaders of the next statement

    for per_row, factory in enumerate((lambda c: 1 / 0, lambda c: (lambda row: 1 / 0))):
        cur.execute("select g from generate_series(1, 3) g")
        cur.row_factory = factory
        with pytest.raises(raza.ProgrammingError, match="row factory") as e:
            cur.fetchmany(2)
        assert isinstance(e.value.__cause__, ZeroDivisionError)
        cur.row_factory = raza.rows.tuple_row
        # A client-side cursor keeps its position; a named one has read the rows
        # from the server, and a factory failing on them loses them.
        taken = cur.rownumber
        assert taken == (2 if named and per_row else 0)
        assert cur.fetchall() == [(1,), (2,), (3,)][taken:]
    settled(conn, INTRANS)


@pytest.mark.parametrize("autocommit", [False, True])
def test_executemany_with_a_generator_that_raises_sends_nothing(table, autocommit):
    with raza.connect(autocommit=autocommit) as conn:
        def sets():
            yield (1, "a")
            yield (2, "b")
            raise KeyError("halfway")

        with pytest.raises(KeyError, match="halfway"):
            conn.cursor().executemany("insert into raza_t values (%s, %s)", sets())
        settled(conn)
        assert conn.execute("select count(*) from raza_t").fetchone() == (0,)


@pytest.mark.parametrize("exc", [RuntimeError("stop"), KeyboardInterrupt()])
@pytest.mark.parametrize("direction", ["from", "to"])
@pytest.mark.parametrize("autocommit", [False, True])
def test_copy_block_left_on_an_exception(table, exc, direction, autocommit):
    with raza.connect(autocommit=autocommit) as conn:
        cur = conn.cursor()
        cur.execute("insert into raza_t select g, 'x' from generate_series(1, 5000) g")
        with pytest.raises(type(exc)):
            if direction == "from":
                with cur.copy("copy raza_t from stdin") as cp:
                    cp.write_row((10001, "y"))
                    cp.write("10002\tz\n")
                    raise exc
            else:
                with cur.copy("copy raza_t to stdout") as cp:
                    cp.read()
                    raise exc
        # COPY FROM STDIN ended as failed, and its transaction with it; a COPY TO
        # STDOUT is cancelled, unless the server had sent it all already.
        if not autocommit:
            assert conn.transaction_status in ((INERROR,) if direction == "from" else (INERROR, INTRANS))
            conn.rollback()
            cur.execute("insert into raza_t select g, 'x' from generate_series(1, 5000) g")
            conn.commit()
        settled(conn)
        assert conn.execute("select count(*), max(id) from raza_t").fetchone() == (5000, 5000)


@pytest.mark.parametrize("what", ["fetch", "named", "executemany", "copy_in", "copy_out", "execute"])
def test_connection_closed_by_another_thread(table, what):
    """Each operation runs whole under the connection's lock: the close comes between
    two of them, and the next one says the connection is closed."""
    conn = raza.connect(autocommit=True)
    conn.execute("insert into raza_t select g, 'x' from generate_series(1, 2000) g")
    started = threading.Event()
    errors = []

    def run():
        cur = conn.cursor()
        try:
            for i in range(100000):
                if what == "fetch":
                    cur.execute("select * from raza_t")
                    while cur.fetchmany(100):
                        started.set()
                elif what == "named":
                    named = conn.cursor(f"n{i}")
                    named.itersize = 50
                    named.execute("select * from raza_t")
                    for _ in named:
                        started.set()
                elif what == "executemany":
                    cur.executemany("select %s, %s", [(k, "x") for k in range(200)])
                elif what == "copy_in":
                    with cur.copy("copy raza_t from stdin") as cp:
                        for k in range(200):
                            cp.write_row((10000 + i * 200 + k, "y"))
                            started.set()
                elif what == "copy_out":
                    with cur.copy("copy raza_t to stdout") as cp:
                        for _ in cp:
                            started.set()
                else:
                    cur.execute("select %s", (i,))
                started.set()
        except raza.InterfaceError:
            pass
        except BaseException as e:  # noqa: BLE001 -- reported below
            errors.append(e)
        finally:
            started.set()

    t = threading.Thread(target=run)
    t.start()
    assert started.wait(10)
    conn.close()
    t.join(30)
    assert not t.is_alive() and not errors, errors
    assert conn.closed


def test_closed_cursor_and_connection(conn):
    cur = conn.cursor()
    cur.execute("select 1")
    named = conn.cursor("n")
    named.execute("select generate_series(1, 10)")
    cur.close()
    for call in (cur.fetchone, cur.fetchall, lambda: list(cur), lambda: cur.execute("select 1")):
        with pytest.raises(raza.InterfaceError, match="cursor is closed"):
            call()
    other = conn.cursor()
    other.execute("select 1")
    conn.close()
    calls = [other.fetchone, lambda: list(other), lambda: other.execute("select 1"),
             lambda: other.executemany("select %s", [(1,)]), lambda: other.copy("copy x to stdout"),
             named.fetchone, lambda: list(named), conn.cursor, conn.commit, conn.rollback,
             lambda: conn.transaction(), lambda: setattr(conn, "autocommit", True), conn.cancel,
             lambda: conn.transaction_status]
    for call in calls:
        with pytest.raises(raza.InterfaceError, match="connection is closed"):
            call()
    named.close()  # nothing left to close on the server: quietly done
    conn.close()
