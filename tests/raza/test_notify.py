"""Notifications (notifies(), notify handlers) and notices (notice handlers, logging)."""

import gc
import logging
import signal
import threading
import time
import weakref

import pytest

import raza
from raza.notify import Diagnostic, Notify

CHANNEL = "raza_ch"


@pytest.fixture
def listener(aconn):
    aconn.execute(f"listen {CHANNEL}")
    return aconn


@pytest.fixture
def sender():
    c = raza.connect(autocommit=True)
    yield c
    c.close()


def notify(conn, payload):
    conn.execute("select pg_notify(%s, %s)", [CHANNEL, payload])


def run_in_thread(target):
    """Starts target in a daemon thread; the returned join() waits a bounded time."""
    errors = []

    def body():
        try:
            target()
        except BaseException as e:  # reported by join()
            errors.append(e)

    t = threading.Thread(target=body, daemon=True)
    t.start()

    def join():
        t.join(10)
        assert not t.is_alive(), "the thread did not end"
        if errors:
            raise errors[0]

    return join


def waiting(conn):
    """Returns once a notifies() of another thread waits on the connection (5 s at most)."""
    for _ in range(500):
        if conn._waiters:
            return
        time.sleep(0.01)
    raise AssertionError("no notifies() waits")


def read_until(conn, done):
    """Runs statements on the connection until done() (5 s at most): the
    notifications arrive with their results."""
    for _ in range(100):
        conn.execute("select 1")
        if done():
            return
        time.sleep(0.05)
    raise AssertionError("the notifications did not come")


# ------------------------------------------------------------ notifies()


@pytest.mark.parametrize("payload", ["hello", "", "ünï'cödé"])
def test_notifies_yields_channel_payload_and_sender_pid(listener, sender, payload):
    notify(sender, payload)
    got = list(listener.notifies(timeout=5, stop_after=1))
    assert got == [Notify(CHANNEL, payload, sender.info.backend_pid)]
    assert (got[0].channel, got[0].payload, got[0].pid) == tuple(got[0])


def test_notifications_received_during_statements_are_kept_in_order(listener, sender):
    for p in ("a", "b", "c"):
        notify(sender, p)
    time.sleep(0.1)  # let them reach the listener's socket
    listener.execute("select 1").fetchall()  # reads them with its result
    with listener.transaction():
        listener.execute("select 2")
    assert [n.payload for n in listener.notifies(timeout=5, stop_after=3)] == ["a", "b", "c"]
    assert list(listener.notifies(timeout=0)) == []


def test_stop_after_leaves_the_rest_for_the_next_call(listener, sender):
    for p in ("1", "2", "3"):
        notify(sender, p)
    assert [n.payload for n in listener.notifies(timeout=5, stop_after=2)] == ["1", "2"]
    assert [n.payload for n in listener.notifies(timeout=5, stop_after=1)] == ["3"]


def test_timeout_ends_the_generator_when_nothing_comes(listener):
    assert list(listener.notifies(timeout=0.2)) == []


@pytest.mark.parametrize("kwargs", [{"timeout": -1}, {"stop_after": 0}])
def test_bad_arguments_raise_at_the_call(listener, kwargs):
    with pytest.raises(ValueError):
        listener.notifies(**kwargs)


def test_waiting_does_not_hold_the_connection(listener, sender):
    got = []
    join = run_in_thread(lambda: got.extend(listener.notifies(timeout=10, stop_after=1)))
    waiting(listener)
    assert listener.execute("select 42").fetchone() == (42,)
    notify(sender, "after")
    join()
    assert [n.payload for n in got] == ["after"]


def test_notification_read_by_another_threads_statement_reaches_the_waiter(listener, sender):
    got = []
    join = run_in_thread(lambda: got.extend(listener.notifies(timeout=10, stop_after=1)))
    waiting(listener)
    with listener._lock:  # the waiter cannot take it meanwhile
        notify(sender, "stolen")
        time.sleep(0.2)
        listener.execute("select 1")  # this statement reads it from the socket
    join()
    assert [n.payload for n in got] == ["stolen"]


def test_loop_body_may_use_the_connection(listener, sender):
    notify(sender, "1")
    seen = []
    for n in listener.notifies(timeout=5):
        seen.append(n.payload)
        if n.payload == "1":
            listener.execute("select 1")
            notify(sender, "2")
        else:
            break
    assert seen == ["1", "2"]


def test_close_from_another_thread_ends_the_generator(listener):
    got = []
    join = run_in_thread(lambda: got.extend(listener.notifies(timeout=10)))
    waiting(listener)
    listener.close()
    join()
    assert got == []


def test_lost_connection_raises(listener, sender):
    sender.execute("select pg_terminate_backend(%s)", [listener.info.backend_pid])
    with pytest.raises(raza.OperationalError):
        list(listener.notifies(timeout=5))
    assert listener.closed and listener.broken


class Interrupted(Exception):
    pass


def test_signal_interrupts_the_wait(listener):
    def handler(signum, frame):
        raise Interrupted

    old = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(Interrupted):
            list(listener.notifies(timeout=10))
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert not listener._waiters  # the generator cleaned up after itself
    assert listener.execute("select 1").fetchone() == (1,)


# ------------------------------------------------------------ notify handlers


def test_handlers_see_notifications_of_any_statement_and_notifies_still_yields_them(listener, sender):
    seen = []
    listener.add_notify_handler(seen.append)
    assert list(listener.notifies(timeout=0)) == []  # from now on they are kept for notifies() too
    notify(sender, "x")
    read_until(listener, lambda: seen)
    assert [n.payload for n in seen] == ["x"]
    assert [n.payload for n in listener.notifies(timeout=0)] == ["x"]
    notify(sender, "y")
    assert [n.payload for n in listener.notifies(timeout=5, stop_after=1)] == ["y"]
    assert [n.payload for n in seen] == ["x", "y"]
    listener.remove_notify_handler(seen.append)
    notify(sender, "z")
    assert [n.payload for n in listener.notifies(timeout=5, stop_after=1)] == ["z"]
    assert len(seen) == 2
    with pytest.raises(ValueError):
        listener.remove_notify_handler(seen.append)


def test_raising_handler_is_logged_and_the_statement_goes_on(listener, sender, caplog):
    def bad(n):
        raise RuntimeError("boom")

    seen = []
    listener.add_notify_handler(bad)
    listener.add_notify_handler(seen.append)
    notify(sender, "x")
    with caplog.at_level(logging.ERROR, logger="raza"):
        read_until(listener, lambda: seen)
        assert listener.execute("select 7").fetchone() == (7,)
    assert len(seen) == 1
    assert "boom" in caplog.text


def test_handler_may_run_statements_on_its_connection(listener, sender):
    results = []

    def handler(n):
        # A statement of its own, which may receive more notifications: they
        # are handed out in order, without recursion.
        results.append((n.payload, listener.execute("select %s::text", [n.payload]).fetchone()))

    listener.add_notify_handler(handler)
    notify(sender, "a")
    notify(sender, "b")
    read_until(listener, lambda: len(results) == 2)
    assert results == [("a", ("a",)), ("b", ("b",))]


def test_handlers_alone_keep_nothing_for_a_notifies_never_called(listener, sender):
    seen = []
    listener.add_notify_handler(seen.append)
    for i in range(50):
        notify(sender, str(i))
    read_until(listener, lambda: len(seen) == 50)
    # A listener served by handlers alone does not pile them up for nobody.
    assert list(listener.notifies(timeout=0)) == []


# ------------------------------------------------------------ notices


def raise_notice(conn, level, detail=None, hint=None):
    using = []
    if detail:
        using.append(f"detail = '{detail}'")
    if hint:
        using.append(f"hint = '{hint}'")
    extra = f" using {', '.join(using)}" if using else ""
    conn.execute(f"do $$ begin raise {level} 'msg %', 1{extra}; end $$")


@pytest.mark.parametrize("level,detail,hint", [
    ("notice", None, None),
    ("warning", "the detail", "the hint"),
    ("info", None, "just a hint"),
])
def test_notice_handler_gets_a_diagnostic(aconn, level, detail, hint):
    got = []
    aconn.add_notice_handler(got.append)
    raise_notice(aconn, level, detail, hint)
    [d] = got
    assert isinstance(d, Diagnostic)
    assert (d.severity, d.message_primary, d.message_detail, d.message_hint) == (level.upper(), "msg 1", detail, hint)
    # The server's other fields come along: the code of a RAISE of that level, the
    # PL/pgSQL context, the severity in English, the server's source location.
    assert d.sqlstate == ("01000" if level == "warning" else "00000")
    assert d.severity_nonlocalized == level.upper()
    assert "PL/pgSQL function inline_code_block" in d.context
    assert d.source_file and d.source_line and d.source_function
    assert d.table_name is None and d.statement_position is None
    assert d.message.startswith(f"{level.upper()}:  msg 1")
    with pytest.raises(AttributeError):
        d.severity = "x"


def test_without_handler_notices_are_logged_not_printed(aconn, caplog, capfd):
    with caplog.at_level(logging.DEBUG, logger="raza"):
        raise_notice(aconn, "notice")
        raise_notice(aconn, "warning", "d")
    assert [(r.levelno, r.getMessage().splitlines()[0]) for r in caplog.records] == [
        (logging.INFO, "NOTICE:  msg 1"),
        (logging.WARNING, "WARNING:  msg 1"),
    ]
    assert "msg 1" not in capfd.readouterr().err


def test_raising_notice_handler_never_fails_the_statement(aconn, caplog):
    def bad(d):
        raise RuntimeError("bad handler")

    def reenter(d):
        aconn.execute("select 1")  # refused by the core inside a notice handler

    got = []
    for h in (bad, reenter, got.append):
        aconn.add_notice_handler(h)
    with caplog.at_level(logging.ERROR, logger="raza"):
        cur = aconn.execute("do $$ begin raise notice 'n'; end $$")
        assert cur.statusmessage == "DO"
    assert [d.message_primary for d in got] == ["n"]
    assert "bad handler" in caplog.text and "InternalError" in caplog.text
    aconn.remove_notice_handler(bad)
    aconn.remove_notice_handler(reenter)
    aconn.remove_notice_handler(got.append)
    with pytest.raises(ValueError):
        aconn.remove_notice_handler(got.append)


def test_notices_of_statements_in_threads_go_to_the_thread_that_ran_them(aconn):
    seen = []
    aconn.add_notice_handler(lambda d: seen.append((d.message_primary, threading.current_thread().name)))

    def work(name):
        def body():
            threading.current_thread().name = name
            for _ in range(20):
                aconn.execute("select pg_sleep(0.001)")
                aconn.execute(f"do $$ begin raise notice '{name}'; end $$")
        return body

    joins = [run_in_thread(work(f"t{i}")) for i in range(3)]
    for join in joins:
        join()
    assert len(seen) == 60
    assert all(message == thread for message, thread in seen)


def test_the_receiver_does_not_keep_the_connection_alive():
    c = raza.connect()
    c.add_notice_handler(lambda d: None)
    ref = weakref.ref(c)
    del c
    gc.collect()
    assert ref() is None
