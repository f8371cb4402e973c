"""raza.pool.ConnectionPool against a real server: lending, sizing, waiting, the
state of returned connections, faults (terminated backends, a server restart,
a server that never answers) and closing. Every test ends with no thread and
no server session of its pools left."""

import itertools
import os
import shutil
import tempfile
import threading
import time

import pytest

import _pg
import raza
from raza.pool import ConnectionPool, PoolClosed, PoolTimeout, TooManyRequests

_tags = itertools.count()


def _sessions(app):
    cnx = _pg.connect()
    try:
        q = cnx.query("select pid from pg_stat_activity where application_name = $1", (app,))
        return {row[0] for row in q.getresult()}
    finally:
        cnx.close()


def _eventually(predicate, timeout=3.0):
    """Polls a condition the pool reaches in the background; False after `timeout`."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def _pid(conn):
    return conn.execute("select pg_backend_pid()").fetchone()[0]


def _terminate(pids):
    cnx = _pg.connect()
    try:
        for pid in pids:
            cnx.query("select pg_terminate_backend($1)", (pid,))
        listed = ",".join(str(int(pid)) for pid in pids)
        assert _eventually(lambda: not cnx.query(
            f"select 1 from pg_stat_activity where pid in ({listed})").ntuples())
    finally:
        cnx.close()


def _our_threads(name):
    return [t for t in threading.enumerate() if t.name.startswith(name + "-")]


@pytest.fixture
def make_pool():
    """make_pool(**options): an open pool whose sessions carry an application_name
    of their own; at the end every pool is closed and the test fails if one of
    its threads or server sessions remains."""
    made = []

    def make(conninfo="", *, server_apps=True, **options):
        tag = f"pooltest-{os.getpid()}-{next(_tags)}"
        kwargs = dict(options.pop("kwargs", {}))
        kwargs.setdefault("application_name", tag)
        options.setdefault("timeout", 2.0)
        pool = ConnectionPool(conninfo, name=tag, kwargs=kwargs, **options)
        made.append((pool, kwargs["application_name"], server_apps))
        return pool

    yield make
    for pool, app, server_apps in made:
        pool.close()
    for pool, app, server_apps in made:
        assert not [t for t in _our_threads(pool.name) if t.is_alive()], "a pool thread outlived close()"
        if server_apps:
            assert _eventually(lambda: not _sessions(app)), "a pooled session outlived close()"


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize("options", [
    {"min_size": 5, "max_size": 4},
    {"min_size": -1},
    {"min_size": 0, "max_size": 0},
    {"timeout": -1},
    {"timeout": float("nan")},
    {"max_waiting": -1},
    {"max_lifetime": -0.5},
    {"max_idle": -1},
    {"reconnect_timeout": -1},
])
def test_bad_sizes_and_timeouts_are_refused_before_anything_starts(options):
    before = threading.active_count()
    with pytest.raises(ValueError):
        ConnectionPool(**options)
    assert threading.active_count() == before


def test_pool_errors_are_operational_errors():
    for cls in (PoolTimeout, PoolClosed, TooManyRequests):
        assert issubclass(cls, raza.OperationalError)


# ---------------------------------------------------------------- lending


def test_connection_block_commits_on_success_and_rolls_back_on_exception(make_pool, aconn):
    aconn.execute("create table pool_t (v int)")
    pool = make_pool(min_size=1)
    with pool.connection() as conn:
        conn.execute("insert into pool_t values (1)")
    with pytest.raises(ZeroDivisionError):
        with pool.connection() as conn:
            conn.execute("insert into pool_t values (2)")
            1 / 0
    assert aconn.execute("select v from pool_t").fetchall() == [(1,)]
    # the connection came back idle both times, and is the same one
    assert pool.get_stats()["pool_available"] == 1
    aconn.execute("drop table pool_t")


def test_putconn_refuses_a_connection_the_pool_did_not_lend(make_pool, conn):
    pool, other = make_pool(min_size=1), make_pool(min_size=1)
    with pytest.raises(ValueError):
        pool.putconn(conn)
    lent = other.getconn()
    with pytest.raises(ValueError):
        pool.putconn(lent)
    other.putconn(lent)
    with pytest.raises(ValueError):
        other.putconn(lent)  # twice
    assert other.get_stats()["pool_available"] == 1


def test_stats_report_sizes_and_requests(make_pool):
    pool = make_pool(min_size=2, max_size=3)
    pool.wait(5)
    held = pool.getconn()
    stats = pool.get_stats()
    assert {k: stats[k] for k in ("pool_min", "pool_max", "pool_size", "pool_available",
                                  "requests_waiting", "requests_num")} == {
        "pool_min": 2, "pool_max": 3, "pool_size": 2, "pool_available": 1,
        "requests_waiting": 0, "requests_num": 1}
    pool.putconn(held)
    assert pool.pop_stats()["requests_num"] == 1
    assert pool.get_stats()["requests_num"] == 0


# ---------------------------------------------------------------- sizing and waiting


def test_min_size_is_opened_in_the_background(make_pool):
    pool = make_pool(min_size=3, max_size=5)
    pool.wait(5)
    app = pool.kwargs["application_name"]
    assert len(_sessions(app)) == 3
    assert pool.get_stats()["pool_size"] == 3


def test_pool_grows_to_max_size_under_demand_never_beyond(make_pool):
    pool = make_pool(min_size=1, max_size=4, timeout=5.0)
    app = pool.kwargs["application_name"]
    inside, peak, lock = [0], [0], threading.Lock()

    def client():
        for _ in range(5):
            with pool.connection() as conn:
                with lock:
                    inside[0] += 1
                    peak[0] = max(peak[0], inside[0])
                conn.execute("select pg_sleep(0.02)")
                with lock:
                    inside[0] -= 1

    threads = [threading.Thread(target=client) for _ in range(10)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert peak[0] == 4
    assert pool.get_stats()["pool_size"] == 4
    assert len(_sessions(app)) == 4


def test_pool_shrinks_back_to_min_size_after_max_idle(make_pool):
    pool = make_pool(min_size=1, max_size=3, max_idle=0.3)
    held = [pool.getconn() for _ in range(3)]
    for c in held:
        pool.putconn(c)
    assert pool.get_stats()["pool_size"] == 3
    assert _eventually(lambda: pool.get_stats()["pool_size"] == 1)
    assert _eventually(lambda: len(_sessions(pool.kwargs["application_name"])) == 1)


def test_max_lifetime_recycles_connections_and_keeps_min_size(make_pool):
    pool = make_pool(min_size=2, max_lifetime=0.4)
    pool.wait(5)
    app = pool.kwargs["application_name"]
    first = _sessions(app)
    assert _eventually(lambda: not (_sessions(app) & first), timeout=5)
    pool.wait(5)
    with pool.connection() as conn:
        assert _pid(conn) not in first


def test_request_waits_for_a_returned_connection(make_pool):
    pool = make_pool(min_size=1, timeout=5.0)
    held = pool.getconn()
    got = []
    t = threading.Thread(target=lambda: got.append(pool.getconn()))
    t.start()
    assert _eventually(lambda: pool.get_stats()["requests_waiting"] == 1)
    pool.putconn(held)
    t.join(5)
    assert got == [held]
    pool.putconn(held)


def test_request_times_out_when_every_connection_is_in_use(make_pool):
    pool = make_pool(min_size=1, timeout=0.2)
    held = pool.getconn()
    with pytest.raises(PoolTimeout, match="within 0.2 s"):
        pool.getconn()
    with pytest.raises(PoolTimeout):
        pool.getconn(timeout=0)
    assert pool.get_stats()["requests_waiting"] == 0
    pool.putconn(held)
    pool.putconn(pool.getconn(timeout=0))


def test_requests_beyond_max_waiting_are_refused(make_pool):
    pool = make_pool(min_size=1, max_waiting=2, timeout=5.0)
    held = pool.getconn()
    waiting = [threading.Thread(target=lambda: pool.putconn(pool.getconn())) for _ in range(2)]
    for t in waiting:
        t.start()
    assert _eventually(lambda: pool.get_stats()["requests_waiting"] == 2)
    with pytest.raises(TooManyRequests):
        pool.getconn()
    pool.putconn(held)
    for t in waiting:
        t.join(5)
    assert pool.get_stats()["requests_waiting"] == 0


def test_resize_grows_and_shrinks(make_pool):
    pool = make_pool(min_size=1, max_size=2)
    pool.wait(5)
    app = pool.kwargs["application_name"]
    pool.resize(3, 4)
    pool.wait(5)
    assert len(_sessions(app)) == 3
    held = pool.getconn()
    pool.resize(1)
    assert pool.get_stats()["pool_max"] == 1
    assert _eventually(lambda: len(_sessions(app)) == 1)
    pool.putconn(held)
    with pytest.raises(ValueError):
        pool.resize(3, 2)


def test_bookkeeping_holds_under_contention_with_dirty_returns(make_pool):
    pool = make_pool(min_size=2, max_size=3, timeout=5.0)
    failures = []

    def client(k):
        try:
            for i in range(40):
                conn = pool.getconn()
                case = (k + i) % 4
                if case == 1:
                    conn.execute("select 1")  # left in a transaction
                elif case == 2:
                    conn.autocommit = True
                elif case == 3 and i % 10 == 3:
                    conn.close()  # replaced in the background
                pool.putconn(conn)
        except Exception as e:  # reported by the main thread
            failures.append(e)

    threads = [threading.Thread(target=client, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert failures == []
    assert _eventually(lambda: pool.get_stats()["pool_size"] == pool.get_stats()["pool_available"] == 3)
    assert len(_sessions(pool.kwargs["application_name"])) == 3
    held = [pool.getconn(timeout=0) for _ in range(3)]
    assert [(c.transaction_status, c.autocommit) for c in held] == [(_pg.TRANS_IDLE, False)] * 3
    for c in held:
        pool.putconn(c)


# ---------------------------------------------------------------- the state of a returned connection


@pytest.mark.parametrize("dirty", [
    pytest.param(lambda c: c.execute("select 1"), id="open transaction"),
    pytest.param(lambda c: pytest.raises(raza.DataError, c.execute, "select 1/0"), id="failed transaction"),
    pytest.param(lambda c: setattr(c, "autocommit", True), id="autocommit"),
    pytest.param(lambda c: setattr(c, "isolation_level", raza.IsolationLevel.SERIALIZABLE), id="isolation"),
    pytest.param(lambda c: setattr(c, "read_only", True), id="read only"),
    pytest.param(lambda c: setattr(c, "row_factory", raza.rows.dict_row), id="row factory"),
])
def test_returned_connection_comes_back_clean(make_pool, dirty):
    pool = make_pool(min_size=1)
    conn = pool.getconn()
    pid = _pid(conn)
    conn.rollback()
    dirty(conn)
    pool.putconn(conn)
    with pool.connection() as again:
        assert again is conn and again.transaction_status == _pg.TRANS_IDLE
        assert _pid(again) == pid  # kept, not replaced
        assert again.execute("show transaction_isolation").fetchone() == ("read committed",)
        assert again.execute("show transaction_read_only").fetchone() == ("off",)
    assert (conn.autocommit, conn.isolation_level, conn.read_only) == (False, None, None)


def test_closed_connection_is_discarded_and_replaced(make_pool):
    pool = make_pool(min_size=1)
    conn = pool.getconn()
    conn.close()
    pool.putconn(conn)
    with pool.connection() as again:
        assert again is not conn
        assert again.execute("select 1").fetchone() == (1,)
    assert pool.get_stats()["returns_bad"] == 1


def test_configure_runs_once_per_new_connection_and_reset_on_every_return(make_pool):
    configured, resets = [], []

    def configure(conn):
        conn.autocommit = True
        conn.execute("set work_mem to '8MB'")
        configured.append(conn)

    pool = make_pool(min_size=1, configure=configure, reset=resets.append)
    for _ in range(3):
        with pool.connection() as conn:
            # autocommit as configure left it, not as the pool found it
            conn.execute("select 1")
            assert conn.transaction_status == _pg.TRANS_IDLE
            assert conn.execute("show work_mem").fetchone() == ("8MB",)
    assert configured == [conn] and resets == [conn] * 3


def test_a_reset_that_fails_discards_the_connection(make_pool):
    def reset(conn):
        raise RuntimeError("no")

    pool = make_pool(min_size=1, reset=reset)
    first = pool.getconn()
    pool.putconn(first)
    with pool.connection() as again:
        assert again is not first
    assert first.closed


def test_configure_that_leaves_a_transaction_makes_wait_fail_clearly(make_pool):
    pool = make_pool(min_size=1, configure=lambda c: c.execute("select 1"), reconnect_timeout=60)
    with pytest.raises(PoolTimeout, match="configure left"):
        pool.wait(0.5)


# ---------------------------------------------------------------- faults


def test_terminated_idle_backends_are_never_handed_out(make_pool):
    pool = make_pool(min_size=3)
    pool.wait(5)
    app = pool.kwargs["application_name"]
    old = _sessions(app)
    _terminate(old)
    # no check set: the farewell the server wrote gives each one away at checkout
    for _ in range(6):
        with pool.connection() as conn:
            assert conn.execute("select 1").fetchone() == (1,)
    assert _eventually(lambda: len(_sessions(app)) == 3 and not (_sessions(app) & old))
    assert pool.get_stats()["connections_lost"] == 3


def test_backend_terminated_while_lent_fails_once_then_is_replaced(make_pool):
    pool = make_pool(min_size=1)
    with pytest.raises(raza.OperationalError):
        with pool.connection() as conn:
            _terminate({_pid(conn)})
            conn.rollback()
            conn.execute("select 1")
    assert conn.closed
    with pool.connection() as again:
        assert again.execute("select 1").fetchone() == (1,)


@pytest.mark.parametrize("use_check", [False, True], ids=["pool.check()", "check at checkout"])
def test_checks_discard_dead_connections(make_pool, use_check):
    checked = []

    def check(conn):
        checked.append(conn)
        ConnectionPool.check_connection(conn)

    pool = make_pool(min_size=2, check=check if use_check else None)
    pool.wait(5)
    app = pool.kwargs["application_name"]
    old = _sessions(app)
    _terminate(old)
    if use_check:
        with pool.connection() as conn:
            assert conn.execute("select 1").fetchone() == (1,)
        assert len(checked) >= 2  # the dead one, then the good one
    else:
        pool.check()
    assert _eventually(lambda: len(_sessions(app)) == 2 and not (_sessions(app) & old))


def test_a_server_that_never_answers_fails_wait_clearly_without_spinning(make_pool):
    sock = tempfile.mkdtemp(prefix="raza-pool-nowhere-")
    try:
        pool = make_pool(f"host={sock} port=1", min_size=2, server_apps=False)
        with pytest.raises(PoolTimeout, match="the last attempt to connect failed: .*No such file"):
            pool.wait(0.5)
        with pytest.raises(PoolTimeout, match="last attempt to connect failed"):
            pool.getconn(timeout=0.3)
        time.sleep(0.5)
        # two attempts at first, one retry each after about a second: not a loop
        assert pool.get_stats()["connections_errors"] <= 6
    finally:
        shutil.rmtree(sock, ignore_errors=True)


# ---------------------------------------------------------------- a server restart


def test_pool_survives_a_server_restart(make_pool, own_server):
    pool = make_pool(own_server.conninfo, min_size=2, max_size=3, timeout=0.5, server_apps=False)
    pool.wait(5)
    with pool.connection() as conn:
        assert conn.execute("select 1").fetchone() == (1,)
    own_server.stop()
    try:
        # while the server is down: a clear error after the request's timeout
        with pytest.raises(PoolTimeout, match="last attempt to connect failed"):
            with pool.connection() as conn:
                conn.execute("select 1")
        errors = pool.get_stats()["connections_errors"]
        assert errors <= 6  # a few attempts, then growing delays
    finally:
        own_server.start()
    # back: the pool refills by itself, and every connection it lends works
    pool.wait(10)
    for _ in range(5):
        with pool.connection(timeout=5) as conn:
            assert conn.execute("select 1").fetchone() == (1,)
    pool.close()
    check = raza.connect(own_server.conninfo, autocommit=True)
    try:
        assert _eventually(lambda: check.execute(
            "select count(*) from pg_stat_activity where application_name = %s",
            (pool.kwargs["application_name"],)).fetchone() == (0,))
    finally:
        check.close()


# ---------------------------------------------------------------- closing


def test_close_closes_idle_now_and_lent_on_return(make_pool):
    pool = make_pool(min_size=3)
    pool.wait(5)
    app = pool.kwargs["application_name"]
    lent = pool.getconn()
    pid = _pid(lent)
    pool.close()
    assert _eventually(lambda: _sessions(app) == {pid})
    assert _our_threads(pool.name) == []
    with pytest.raises(PoolClosed):
        pool.getconn()
    pool.putconn(lent)
    assert lent.closed
    assert _eventually(lambda: not _sessions(app))


def test_close_wakes_waiting_requests_with_pool_closed(make_pool):
    pool = make_pool(min_size=1, timeout=5.0)
    held = pool.getconn()
    errors = []

    def wait():
        try:
            pool.getconn()
        except PoolClosed as e:
            errors.append(e)

    t = threading.Thread(target=wait)
    t.start()
    assert _eventually(lambda: pool.get_stats()["requests_waiting"] == 1)
    pool.close()
    t.join(5)
    assert len(errors) == 1
    pool.putconn(held)
    assert held.closed


def test_pool_as_context_manager_opens_and_closes(make_pool):
    pool = make_pool(min_size=1, open=False)
    with pytest.raises(PoolClosed, match="not open"):
        pool.getconn()
    with pool as p:
        assert p is pool
        with pool.connection() as conn:
            assert conn.execute("select 1").fetchone() == (1,)
    assert pool.closed and _our_threads(pool.name) == []
    assert _eventually(lambda: not _sessions(pool.kwargs["application_name"]))
    with pytest.raises(PoolClosed):
        pool.open()
