"""Threads sharing one connection: every statement runs whole, every result is its own."""

import threading

import pytest

import raza


@pytest.mark.parametrize("autocommit", [True, False])
def test_threads_share_a_connection(table, autocommit):
    errors = []
    with raza.connect(autocommit=autocommit) as conn:

        def work(k):
            try:
                cur = conn.cursor()
                for i in range(150):
                    cur.execute("select %s::int * 2, %s::text", (i + k * 1000, f"t{k}"))
                    assert cur.fetchall() == [((i + k * 1000) * 2, f"t{k}")]
                cur.executemany("insert into raza_t values (%s, %s)", [(k * 1000 + i, "x") for i in range(50)])
                named = conn.cursor(f"nc{k}")
                named.itersize = 7
                named.execute("select g from generate_series(1, 40) g")
                assert [r[0] for r in named] == list(range(1, 41))
                named.close()
                with conn.cursor().copy("copy (select generate_series(1, 30)) to stdout") as cp:
                    assert len(list(cp)) == 30
            except BaseException as e:  # noqa: BLE001 -- reported below
                errors.append(e)

        threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not errors, errors
        conn.commit()
        assert conn.execute("select count(*) from raza_t").fetchone() == (400,)


def test_close_from_another_thread(aconn):
    cur = aconn.cursor()
    done = threading.Event()

    def run():
        try:
            for _ in range(200):
                cur.execute("select 1")
        except raza.InterfaceError:
            pass
        finally:
            done.set()

    t = threading.Thread(target=run)
    t.start()
    aconn.close()
    t.join(10)
    assert done.is_set() and aconn.closed


def test_cancel_from_another_thread(aconn):
    timer = threading.Timer(0.3, aconn.cancel)
    timer.start()
    try:
        with pytest.raises(raza.OperationalError) as e:
            aconn.execute("select pg_sleep(30)")  # the cancel must end it well before
    finally:
        timer.cancel()
    assert e.value.sqlstate == "57014"
    assert aconn.execute("select 1").fetchone() == (1,)
