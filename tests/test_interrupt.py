"""Ctrl-C during a wait on the server: a real SIGINT reaches a process that is
waiting, the statement is cancelled, and the connection carries on."""

import json
import os
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _pg

# The child connects, prepares a temporary table `t` (whose insert trigger
# sleeps for every row, so that the server is slow to take COPY data), prints
# its backend pid, runs SETUP, says it is ready, runs OPERATION, and after the KeyboardInterrupt reports
# what it finds on the same connection.
CHILD = textwrap.dedent("""
    import json, signal, socket, sys, _pg
    signal.signal(signal.SIGINT, signal.default_int_handler)
    cnx = _pg.connect()
    cnx.query("create temp table t (n int)")
    cnx.query("create function pg_temp.slow() returns trigger language plpgsql as"
              " $$ begin perform pg_sleep(0.01); return new; end $$")
    cnx.query("create trigger slow before insert on t for each row execute function pg_temp.slow()")
    cnx.query("insert into t values (0)")
    before = cnx.query("select count(*) from t").getresult()[0][0]
    print(cnx.query("select pg_backend_pid()").getresult()[0][0], flush=True)
    {setup}
    print("ready", flush=True)
    try:
        {operation}
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    else:
        print("finished", flush=True)
    report = dict(
        before=before,
        after=cnx.query("select count(*) from t").getresult()[0][0],
        transaction=cnx.transaction(),
        next=cnx.query("select 42").getresult(),
        typed=_pg.typed_execute(cnx, "select $1::int", (42,)).fetch(),
    )
    print(json.dumps(report), flush=True)
""")

SOURCE_COPY_IN = """\
src = cnx.source()
src.execute("copy t from stdin")
src.putdata("".join(f"{n}\\n" for n in range(100000)))
src.putdata(None)"""

OPERATIONS = {
    "query": ("", "cnx.query('select pg_sleep(30)')"),
    "query insert": ("", "cnx.query('insert into t select g from generate_series(1, 3000) g')"),
    "query with parameters": ("", "cnx.query('select pg_sleep($1)', (30,))"),
    "inserttable": ("", "cnx.inserttable('t', [(n,) for n in range(100000)])"),
    "source execute": ("", "cnx.source().execute('insert into t select g from generate_series(1, 3000) g')"),
    "source putdata": ("", SOURCE_COPY_IN),
    # Long rows make the server send each one at once.
    "source getdata": ("src = cnx.source()\nsrc.execute(\"copy (select repeat('x', 9000), pg_sleep(0.5)"
                       " from generate_series(1, 60)) to stdout\")",
                       "while not isinstance(src.getdata(), int): pass"),
    "typed_execute": ("", "_pg.typed_execute(cnx, 'select pg_sleep(30)')"),
    "typed_execute insert with parameters": (
        "", "_pg.typed_execute(cnx, 'insert into t select g from generate_series(1, $1) g', (3000,))"),
    # 2000 small sets fit in the socket's buffers: the interruption comes
    # while the results are read. 100000 do not: it comes while sending.
    "typed_executemany": ("", "_pg.typed_executemany(cnx, 'insert into t values ($1)', [(n,) for n in range(2000)])"),
    "typed_executemany while sending": (
        "", "_pg.typed_executemany(cnx, 'insert into t values ($1)', [(n,) for n in range(100000)])"),
    "typed_executemany_results": (
        "", "_pg.typed_executemany_results(cnx, 'insert into t values ($1) returning n', [(n,) for n in range(2000)])"),
    "typed_query_all": ("", "_pg.typed_query_all(cnx, 'insert into t values (1); select pg_sleep(30)')"),
    "stream waiting for its first row": (
        "", "s = _pg.start_stream(cnx, 'select pg_sleep(30)')\nwhile s.next() is not None: pass"),
    "stream between rows": (
        "", "s = _pg.start_stream(cnx, 'select pg_sleep(0.01) from generate_series(1, 3000)')\n"
            "while s.next() is not None: pass"),
}

# The same through the DB-API driver, in a transaction that it opened.
RAZA_CHILD = textwrap.dedent("""
    import json, signal, raza
    signal.signal(signal.SIGINT, signal.default_int_handler)
    conn = raza.connect()
    cur = conn.cursor()
    cur.execute("create temp table t (n int)")
    cur.execute("insert into t values (0)")
    conn.commit()
    cur.execute("select pg_backend_pid()")
    print(cur.fetchone()[0], flush=True)
    {setup}
    print("ready", flush=True)
    try:
        {operation}
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    else:
        print("finished", flush=True)
    conn.rollback()
    cur.execute("select count(*) from t")
    after = cur.fetchone()[0]
    cur.execute("select 42")
    print(json.dumps(dict(after=after, next=cur.fetchall())), flush=True)
""")


class Lines:
    """The lines a child prints, each to be had within a time limit."""

    def __init__(self, stream):
        self.queue = queue.Queue()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.queue.put(line)
        self.queue.put("")

    def next(self, timeout=20):
        try:
            return self.queue.get(timeout=timeout)
        except queue.Empty:
            pytest.fail(f"no answer from the child within {timeout} s")


def wait_until_active(pid):
    """Waits (10 s at most) until the server process `pid` runs a statement."""
    watcher = _pg.connect()
    try:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not watcher.query(
                "select 1 from pg_stat_activity where pid = $1 and state = 'active'", (pid,)).ntuples():
            time.sleep(0.01)
    finally:
        watcher.close()


def run_child(setup, operation, wait_until_active=True, template=CHILD):
    script = template.format(setup=setup,
                          operation=textwrap.indent(operation, " " * 4).lstrip())
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        lines = Lines(child.stdout)
        pid = int(lines.next())
        assert lines.next() == "ready\n"
        if wait_until_active:
            watcher = _pg.connect()
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and not watcher.query(
                    "select 1 from pg_stat_activity where pid = $1 and state = 'active'"
                    " and query not like 'select pg_backend_pid%'", (pid,)).ntuples():
                time.sleep(0.01)
            watcher.close()
        time.sleep(0.3)  # let the child settle into its wait
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = lines.next().strip()
        elapsed = time.monotonic() - sent
        report = json.loads(lines.next())
        child.wait(30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, child.stderr.read()
    return line, elapsed, report


@pytest.mark.parametrize("setup, operation", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_sigint_cancels_the_wait_and_leaves_the_connection_usable(setup, operation):
    line, elapsed, report = run_child(setup, operation)
    assert line == "interrupted"
    assert elapsed < 5
    assert report == dict(before=1, after=1, transaction=_pg.TRANS_IDLE, next=[[42]], typed=[[42]])


@pytest.mark.parametrize("operation", [
    "cur.execute('select pg_sleep(30)')",
    "cur.execute('insert into t values (1)')\ncur.execute('select pg_sleep(%s)', (30,))",
    "cur.executemany('insert into t select %s from pg_sleep(0.01)', [(n,) for n in range(2000)])",
    "cur.execute('insert into t values (1)')\nfor row in cur.stream('select pg_sleep(0.01) from generate_series(1, 3000)'): pass",
], ids=["execute", "execute with parameters in a transaction", "executemany", "stream in a transaction"])
def test_sigint_through_the_dbapi_driver(operation):
    line, elapsed, report = run_child("", operation, template=RAZA_CHILD)
    assert line == "interrupted"
    assert elapsed < 5
    assert report == dict(after=1, next=[[42]])


# A second Ctrl-C gives up on a pipeline whose server does not answer (its
# backend is stopped); the next statement finishes the pipeline, whichever
# path it takes, and gets its own result.
ABANDON_CHILD = textwrap.dedent("""
    import json, signal, sys, _pg
    signal.signal(signal.SIGINT, signal.default_int_handler)
    cnx = _pg.connect()
    cnx.query("create temp table t (n int)")
    print(cnx.query("select pg_backend_pid()").getresult()[0][0], flush=True)
    print("ready", flush=True)
    try:
        # The first set sleeps long: the backend is stopped in it, and the
        # cancel then takes effect when it goes on (a cancel that comes while
        # it reads the next set's messages is ignored).
        _pg.typed_executemany(cnx, "insert into t select $1 from pg_sleep(case when $1 = 0 then 20 else 0.01 end)",
                              [(n,) for n in range(2000)])
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    else:
        print("finished", flush=True)
    sys.stdin.readline()
    first = {first}
    report = dict(
        first=first,
        typed=_pg.typed_execute(cnx, "select count(*) from t").fetch(),
        next=cnx.query("select 42").getresult(),
        transaction=cnx.transaction(),
    )
    print(json.dumps(report), flush=True)
""")

SOURCE_ROWS = """(lambda src: (src.execute("select 7 union all select 8"), src.fetch(-1))[1])(cnx.source())"""
SOURCE_COPY = """(lambda src: (src.execute("copy t from stdin"), src.putdata("5\\n"), src.putdata(None),
                       cnx.query("select * from t").getresult())[3])(cnx.source())"""

AFTER_ABANDON = {
    "typed_execute": ("_pg.typed_execute(cnx, 'select $1::int', (7,)).fetch()", [[7]]),
    "query with parameters": ("cnx.query('select $1::int', (7,)).getresult()", [[7]]),
    "query": ("cnx.query('select 7').getresult()", [[7]]),
    "typed_query": ("_pg.typed_query(cnx, 'select 7').fetch()", [[7]]),
    "inserttable": ("(cnx.inserttable('t', [(5,)]), cnx.query('select * from t').getresult())[1]", [[5]]),
    "source": (SOURCE_ROWS, [["7"], ["8"]]),
    "source copy": (SOURCE_COPY, [[5]]),
    "typed_executemany": ("_pg.typed_executemany(cnx, 'select $1::int', [(7,), (8,)])", 2),
}


@pytest.mark.parametrize("first, expected", AFTER_ABANDON.values(), ids=AFTER_ABANDON.keys())
def test_second_sigint_gives_up_on_a_pipeline_the_server_does_not_finish(first, expected):
    child = subprocess.Popen([sys.executable, "-c", ABANDON_CHILD.format(first=first)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    backend = None
    try:
        lines = Lines(child.stdout)
        backend = int(lines.next())
        assert lines.next() == "ready\n"
        wait_until_active(backend)
        time.sleep(0.3)
        os.kill(backend, signal.SIGSTOP)
        child.send_signal(signal.SIGINT)
        time.sleep(1.5)  # cancelled (again and again), but no answer comes
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = lines.next().strip()
        elapsed = time.monotonic() - sent
        os.kill(backend, signal.SIGCONT)
        backend = None
        child.stdin.write("\n")
        child.stdin.flush()
        out = lines.next()
        child.wait(30)
    finally:
        if backend is not None:
            os.kill(backend, signal.SIGCONT)
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, child.stderr.read()
    assert line == "interrupted"
    assert elapsed < 5
    report = json.loads(out)
    rows = 1 if "inserttable" in first or "copy" in first else 0
    assert report == dict(first=expected, typed=[[rows]], next=[[42]], transaction=_pg.TRANS_IDLE)


def test_sigint_while_connecting_to_a_server_that_does_not_answer():
    # A listening socket that nobody serves: libpq waits for the server's
    # reply for good.
    setup = ("silent = socket.socket(); silent.bind(('127.0.0.1', 0)); silent.listen()\n"
             "port = silent.getsockname()[1]")
    line, elapsed, report = run_child(setup, "_pg.connect(host='127.0.0.1', port=port)",
                                      wait_until_active=False)
    assert line == "interrupted"
    assert elapsed < 5
    assert report["next"] == [[42]]


def test_sigint_while_connecting_to_several_hosts_with_connect_timeout():
    # Each host is an attempt of its own then; the interruption ends them all.
    setup = ("silent = [socket.socket() for _ in range(2)]\n"
             "for s in silent: s.bind(('127.0.0.1', 0)); s.listen()\n"
             "ports = ','.join(str(s.getsockname()[1]) for s in silent)")
    line, elapsed, report = run_child(
        setup, "_pg.connect(f'host=127.0.0.1,127.0.0.1 port={ports} connect_timeout=30')",
        wait_until_active=False)
    assert line == "interrupted"
    assert elapsed < 5
    assert report["next"] == [[42]]


class Raises:
    def __init__(self, error):
        self.error = error

    def __str__(self):
        raise self.error


@pytest.mark.parametrize("error, expected", [
    (KeyboardInterrupt(), KeyboardInterrupt),
    (MemoryError(), MemoryError),
    (ValueError("no text"), TypeError),
])
def test_parameter_str_interruption_passes_through(cnx, error, expected):
    with pytest.raises(expected) as info:
        cnx.query("select $1", (Raises(error),))
    if expected is TypeError:
        assert str(info.value) == "Query parameter has no string representation"
    else:
        assert info.value is error
    assert cnx.query("select 1").getresult() == [(1,)]


@pytest.fixture
def slow_table(cnx):
    cnx.query("create temp table slow_t (n int)")
    cnx.query("create function pg_temp.slow() returns trigger language plpgsql as"
              " $$ begin perform pg_sleep(0.01); return new; end $$")
    cnx.query("create trigger slow before insert on slow_t for each row execute function pg_temp.slow()")
    return "slow_t"


def copy_in_slowly(cnx):
    src = cnx.source()
    src.execute("copy slow_t from stdin")
    src.putdata("".join(f"{n}\n" for n in range(30)))
    src.putdata(None)


@pytest.mark.parametrize("wait", [
    lambda cnx: cnx.query("select pg_sleep(0.3)"),
    lambda cnx: cnx.source().execute("select pg_sleep(0.3)"),
    lambda cnx: cnx.inserttable("slow_t", [(n,) for n in range(30)]),
    copy_in_slowly,
    lambda cnx: _pg.typed_execute(cnx, "select pg_sleep($1)", (0.3,)),
    lambda cnx: _pg.typed_executemany(cnx, "insert into slow_t values ($1)", [(n,) for n in range(30)]),
], ids=["query", "source execute", "inserttable", "source copy", "typed_execute", "typed_executemany"])
def test_waits_let_other_threads_run(cnx, slow_table, wait):
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        wait(cnx)
    finally:
        stop.set()
        thread.join()
    assert len(ticks) >= 10


class Alarm(Exception):
    pass


@pytest.fixture
def alarm():
    """Raises Alarm from a SIGALRM handler half a second after it is set."""
    def ring(signum, frame):
        raise Alarm

    previous = signal.signal(signal.SIGALRM, ring)
    yield lambda: signal.setitimer(signal.ITIMER_REAL, 0.5)
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize("wait", [
    lambda cnx: _pg.typed_execute(cnx, "select pg_sleep($1)", (30,)),
    lambda cnx: _pg.typed_executemany(cnx, "insert into slow_t values ($1)", [(n,) for n in range(2000)]),
    lambda cnx: _pg.start_execute(cnx, "select pg_sleep($1)", (30,), None, (b"slow", None), True).run(),
], ids=["typed_execute", "typed_executemany", "Exchange.run"])
def test_any_exception_of_a_signal_handler_ends_a_typed_wait(cnx, slow_table, alarm, wait):
    alarm()
    started = time.monotonic()
    with pytest.raises(Alarm):
        wait(cnx)
    assert time.monotonic() - started < 5
    assert _pg.typed_execute(cnx, "select count(*) from slow_t").fetch() == [(0,)]
    assert cnx.transaction() == _pg.TRANS_IDLE


# ---- A server that has stopped answering altogether ----
# A proxy in front of the test server stops forwarding (and accepting), so
# that the cancel request, which goes to the same address, is never
# answered either: the first Ctrl-C asks for a cancel that never arrives,
# and the second must end the wait at once.

from stalling import Child, Proxy, terminate  # noqa: E402

STALLED_CHILD = textwrap.dedent("""
    import signal, sys, _pg
    signal.signal(signal.SIGINT, signal.default_int_handler)
    cnx = _pg.connect({dsn!r})
    print(cnx.query("select pg_backend_pid()").getresult()[0][0], flush=True)
    sys.stdin.readline()
    print("started", flush=True)
    try:
        {operation}
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    else:
        print("finished", flush=True)
""")


@pytest.fixture
def proxy():
    p = Proxy()
    yield p
    p.close()


@pytest.mark.parametrize("operation", [
    "cnx.query('select pg_sleep(20)')",
    "_pg.typed_execute(cnx, 'select pg_sleep($1)', (20,))",
    "_pg.typed_executemany(cnx, 'select pg_sleep($1)', [(20,), (20,)])",
    "src = cnx.source()\n    src.execute('copy (select pg_sleep(20)) to stdout')\n    src.getdata()",
], ids=["query", "typed_execute", "typed_executemany", "source getdata"])
def test_second_sigint_ends_the_wait_when_the_server_stopped_answering(proxy, operation):
    child = Child(STALLED_CHILD.format(dsn=proxy.dsn(), operation=operation))
    pid = int(child.line())
    try:
        child.send()
        assert child.line() == "started"
        wait_until_active(pid)
        proxy.freeze()
        child.signal(signal.SIGINT)  # asks for a cancel that nobody answers
        time.sleep(1)
        sent = time.monotonic()
        child.signal(signal.SIGINT)
        assert child.line(timeout=10) == "interrupted"
        assert time.monotonic() - sent < 0.5
        child.finish()
    finally:
        child.kill()
        terminate(pid)


def test_cancel_method_waits_interruptibly_for_a_server_that_stopped_answering(proxy):
    child = Child(STALLED_CHILD.format(dsn=proxy.dsn(), operation="cnx.cancel()"))
    pid = int(child.line())
    try:
        proxy.freeze()
        child.send()
        assert child.line() == "started"
        time.sleep(0.5)  # the cancel request is sent, and never answered
        sent = time.monotonic()
        child.signal(signal.SIGINT)
        assert child.line(timeout=10) == "interrupted"
        assert time.monotonic() - sent < 0.5
        child.finish()
    finally:
        child.kill()
        terminate(pid)


def test_cancel_requests_still_take_effect(cnx):
    # Sent from a thread of their own, they reach the server as before.
    import threading as _threading

    pid = cnx.query("select pg_backend_pid()").getresult()[0][0]
    result = {}

    def run():
        try:
            cnx.query("select pg_sleep(20)")
        except _pg.DatabaseError as e:
            result["error"] = e

    thread = _threading.Thread(target=run)
    thread.start()
    wait_until_active(pid)
    assert cnx.cancel() == 1
    thread.join(10)
    assert "canceling statement due to user request" in str(result["error"])
