import threading
import time

import pytest

import _pg


def test_threads_sharing_one_connection_get_their_own_answers(cnx):
    errors = []

    def work(k):
        try:
            for i in range(200):
                n = (k * 200 + i) % 13 + 1
                q = cnx.query("select $1::int * 2, generate_series(1, $2::int)", (k * 1000 + i, n))
                assert q.ntuples() == n
                assert q.getresult()[0][0] == (k * 1000 + i) * 2
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_close_from_another_thread_during_queries(cnx):
    outcomes = []

    def work():
        try:
            while True:
                cnx.query("select pg_sleep(0.001)")
        except TypeError as e:
            outcomes.append(str(e))
        except _pg.InternalError as e:
            outcomes.append(str(e))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    time.sleep(0.2)
    cnx.close()
    for t in threads:
        t.join(10)
    assert outcomes == ["Connection is not valid"] * 4


def test_attributes_and_methods_from_threads_during_queries(cnx):
    stop = threading.Event()
    errors = []

    def reader():
        try:
            while not stop.is_set():
                assert cnx.status == 1
                assert cnx.transaction() in (_pg.TRANS_IDLE, _pg.TRANS_ACTIVE)
                cnx.escape_string("it's")
                cnx.date_format()
        except Exception as e:  # pragma: no cover
            errors.append(e)

    t = threading.Thread(target=reader)
    t.start()
    for _ in range(200):
        cnx.query("select 1")
    stop.set()
    t.join()
    assert errors == []


def test_cancel_from_another_thread(cnx):
    caught = []

    def work():
        try:
            cnx.query("select pg_sleep(10)")
        except _pg.DatabaseError as e:
            caught.append(e)

    pid = cnx.query("select pg_backend_pid()").getresult()[0][0]
    t = threading.Thread(target=work)
    t.start()
    watcher = _pg.connect()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not watcher.query(
            "select 1 from pg_stat_activity where pid = $1 and state = 'active'"
            " and query like 'select pg_sleep%'", (pid,)).ntuples():
        time.sleep(0.01)
    watcher.close()
    start = time.monotonic()
    assert cnx.cancel() == 1
    t.join(10)
    assert time.monotonic() - start < 5
    assert len(caught) == 1 and type(caught[0]) is _pg.OperationalError
    assert caught[0].sqlstate == "57014"
    assert cnx.query("select 1").ntuples() == 1


def test_other_threads_run_while_a_statement_waits(cnx):
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)

    t = threading.Thread(target=ticker)
    t.start()
    cnx.query("select pg_sleep(0.3)")
    cnx.reset()
    stop.set()
    t.join()
    assert len(ticks) >= 10


@pytest.mark.parametrize("body", [
    "cnx.query('select pg_sleep(10)')",
    "while True: cnx.query('select 1')",
    "while True: cnx.source().execute('select 1')",
], ids=["waiting", "looping", "source"])
def test_daemon_threads_in_queries_do_not_abort_the_exit(body):
    import subprocess
    import sys
    import textwrap

    # Threads that are waiting, or that take the interpreter lock back over
    # and over, while the main thread ends and the interpreter is finalized.
    script = textwrap.dedent(f"""
        import sys, threading, time, _pg
        def work():
            cnx = _pg.connect()
            {body}
        for _ in range(4):
            threading.Thread(target=work, daemon=True).start()
        time.sleep(0.3)
        sys.exit(3)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert "terminate called" not in done.stderr
    assert done.returncode == 3, done.stderr
