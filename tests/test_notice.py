import select
import subprocess
import sys
import textwrap
import threading
import time
import uuid

import pytest

import _pg

NOTICE_NAMES = ["pgcnx", "severity", "message", "primary", "detail", "hint"]
DIAG_FIELDS = ["sqlstate", "severity_nonlocalized", "statement_position", "internal_position",
               "internal_query", "context", "schema_name", "table_name", "column_name", "datatype_name",
               "constraint_name", "source_file", "source_line", "source_function"]


def raise_sql(level, text, detail=None, hint=None):
    """A statement that makes the server send one notice."""
    using = []
    if detail is not None:
        using.append(f"DETAIL = '{detail}'")
    if hint is not None:
        using.append(f"HINT = '{hint}'")
    clause = f" USING {', '.join(using)}" if using else ""
    return f"DO $$ BEGIN RAISE {level} '{text}'{clause}; END $$"


@pytest.fixture
def unraisable(monkeypatch):
    """Collects what reaches sys.unraisablehook."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


@pytest.fixture
def kept(cnx):
    """A Notice that its receiver kept after returning."""
    notices = []
    cnx.set_notice_receiver(notices.append)
    cnx.query(raise_sql("NOTICE", "kept"))
    assert len(notices) == 1
    return notices[0]


@pytest.mark.parametrize(
    "level, text, detail, hint",
    [
        ("NOTICE", "plain notice", None, None),
        ("NOTICE", "with detail", "some detail", None),
        ("NOTICE", "with hint", None, "some hint"),
        ("WARNING", "with both", "the detail", "the hint"),
        ("INFO", "gr\u00fc\u00dfe \u2713", "d\u00e9tail", None),
    ],
)
def test_receiver_sees_every_attribute(cnx, level, text, detail, hint):
    seen = []

    def receiver(notice):
        seen.append({name: getattr(notice, name) for name in NOTICE_NAMES} | {"str": str(notice)})

    cnx.set_notice_receiver(receiver)
    assert cnx.query(raise_sql(level, text, detail, hint)) is None
    expected = f"{level}:  {text}\n"
    if detail is not None:
        expected += f"DETAIL:  {detail}\n"
    if hint is not None:
        expected += f"HINT:  {hint}\n"
    assert seen == [
        {
            "pgcnx": cnx,
            "severity": level,
            "message": expected,
            "primary": text,
            "detail": detail,
            "hint": hint,
            "str": expected,
        }
    ]
    assert seen[0]["pgcnx"] is cnx


@pytest.mark.parametrize("encoding", ["LATIN1", "WIN1252", "UTF8"])
def test_notice_texts_are_decoded_in_the_client_encoding(cnx, encoding):
    cnx.query(f"set client_encoding to '{encoding}'")
    seen = []
    cnx.set_notice_receiver(lambda n: seen.append((n.message, n.primary, n.detail, n.hint, str(n))))
    cnx.query(raise_sql("NOTICE", "caf\u00e9", "d\u00e9tail", "h\u00e9"))
    expected = "NOTICE:  caf\u00e9\nDETAIL:  d\u00e9tail\nHINT:  h\u00e9\n"
    assert seen == [(expected, "caf\u00e9", "d\u00e9tail", "h\u00e9", expected)]


def test_undecodable_notice_texts_are_bytes(cnx):
    cnx.query("set client_encoding to 'SQL_ASCII'")
    seen = []
    cnx.set_notice_receiver(lambda n: seen.append((n.message, n.primary, str(n))))
    cnx.query(raise_sql("NOTICE", "caf\u00e9").encode())
    assert seen == [(b"NOTICE:  caf\xc3\xa9\n", b"caf\xc3\xa9", "NOTICE:  caf\\xc3\\xa9\n")]


def test_receiver_may_read_the_notice_and_its_connection(cnx):
    seen = []

    def receiver(notice):
        c = notice.pgcnx
        seen.append((c.status, c.db, c.transaction(), c.parameter("server_version") is not None,
                     c.get_notice_receiver() is receiver, set(NOTICE_NAMES) <= set(dir(notice))))

    cnx.set_notice_receiver(receiver)
    cnx.query(raise_sql("NOTICE", "look around"))
    # The receiver runs once the statement is over, before query() returns.
    assert seen == [(1, cnx.db, _pg.TRANS_IDLE, True, True, True)]


def test_notice_carries_the_other_diagnostic_fields(cnx):
    seen = []
    cnx.set_notice_receiver(lambda n: seen.append({f: getattr(n, f) for f in DIAG_FIELDS}))
    cnx.query("create temporary table diag_t (id int)")
    cnx.query("DO $$ BEGIN RAISE WARNING 'w' USING ERRCODE = '01P01', TABLE = 'diag_t', "
              "COLUMN = 'id', CONSTRAINT = 'c', DATATYPE = 'int4', SCHEMA = 's'; END $$")
    [d] = seen
    assert (d["sqlstate"], d["severity_nonlocalized"]) == ("01P01", "WARNING")
    assert (d["table_name"], d["column_name"], d["constraint_name"], d["datatype_name"],
            d["schema_name"]) == ("diag_t", "id", "c", "int4", "s")
    assert "PL/pgSQL function" in d["context"] and d["source_function"]
    assert d["statement_position"] is None and d["internal_query"] is None


def test_backend_pid_is_the_servers(cnx):
    assert cnx.backend_pid == cnx.query("select pg_backend_pid()").getresult()[0][0]


@pytest.mark.parametrize("read", [*(lambda n, a=name: getattr(n, a) for name in NOTICE_NAMES),
                                  str, lambda n: n.__dir__, lambda n: n.no_such_name],
                         ids=[*NOTICE_NAMES, "str", "__dir__", "unknown"])
def test_kept_notice_is_detached(kept, read):
    with pytest.raises(TypeError, match="^Cannot get current notice$"):
        read(kept)


def test_kept_notice_still_lists_its_names(kept):
    assert set(NOTICE_NAMES) <= set(dir(kept))


@pytest.mark.parametrize("name", ["message", "pgcnx", "hint", "new_attribute", "__dir__"])
def test_notice_attributes_cannot_be_assigned(cnx, kept, name):
    errors = []

    def receiver(notice):
        try:
            setattr(notice, name, "x")
        except AttributeError as e:
            errors.append(e)

    cnx.set_notice_receiver(receiver)
    cnx.query(raise_sql("NOTICE", "assign"))
    assert len(errors) == 1
    with pytest.raises(AttributeError):
        setattr(kept, name, "x")


def test_notice_type_cannot_be_made_or_subclassed(kept):
    notice_type = type(kept)
    assert notice_type.__module__ == "pg" and notice_type.__name__ == "Notice"
    with pytest.raises(TypeError):
        notice_type()
    with pytest.raises(TypeError):
        type("Sub", (notice_type,), {})


def test_default_printing_then_receiver_then_silence():
    script = textwrap.dedent(f"""
        import sys, _pg
        cnx = _pg.connect()
        got = []
        cnx.query({raise_sql("NOTICE", "printed")!r})
        sys.stderr.flush()
        print("after-default", file=sys.stderr, flush=True)
        cnx.set_notice_receiver(lambda n: got.append(n.primary))
        cnx.query({raise_sql("NOTICE", "received")!r})
        cnx.set_notice_receiver(None)
        cnx.query({raise_sql("NOTICE", "dropped")!r})
        print(got)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "['received']\n"
    assert done.stderr == "NOTICE:  printed\nafter-default\n"


def test_get_and_set_notice_receiver(cnx):
    def receiver(notice):
        pass

    assert cnx.get_notice_receiver() is None
    assert cnx.set_notice_receiver(receiver) is None
    assert cnx.get_notice_receiver() is receiver
    with pytest.raises(TypeError, match=r"^Method set_notice_receiver\(\) expects a callable or None as argument$"):
        cnx.set_notice_receiver(5)
    assert cnx.get_notice_receiver() is receiver
    assert cnx.set_notice_receiver(None) is None
    assert cnx.get_notice_receiver() is None


@pytest.mark.parametrize("exc_type", [ValueError, KeyboardInterrupt])
def test_raising_receiver_goes_to_unraisablehook(cnx, unraisable, exc_type):
    cnx.query("CREATE FUNCTION pg_temp.noisy() RETURNS int LANGUAGE plpgsql AS"
              " $$ BEGIN RAISE NOTICE 'noisy'; RETURN 42; END $$")

    def receiver(notice):
        raise exc_type(notice.primary)

    cnx.set_notice_receiver(receiver)
    query = cnx.query("SELECT pg_temp.noisy() FROM generate_series(1, 3)")
    assert query.ntuples() == 3
    assert sys.exc_info() == (None, None, None)
    assert [(type(u.exc_value), str(u.exc_value), u.object) for u in unraisable] == [
        (exc_type, "noisy", receiver)] * 3
    # Nothing was left pending behind the result: the connection carries on.
    assert cnx.query("SELECT 1").ntuples() == 1


@pytest.mark.parametrize(
    "operation",
    [lambda c: c.close(), lambda c: c.reset(), lambda c: c.query("SELECT 1"), lambda c: c.getnotify()],
    ids=["close", "reset", "query", "getnotify"],
)
def test_receiver_cannot_reenter_its_connection(cnx, unraisable, operation):
    def receiver(notice):
        operation(notice.pgcnx)

    cnx.set_notice_receiver(receiver)
    cnx.query("CREATE TEMP TABLE t_reenter AS SELECT 1 AS x")
    query = cnx.query("DO $$ BEGIN RAISE NOTICE 'reenter'; END $$; SELECT x FROM t_reenter")
    assert query.ntuples() == 1
    assert [u.exc_type for u in unraisable] == [_pg.InternalError]
    assert str(unraisable[0].exc_value) == "Connection is in use by a call on this thread"
    assert cnx.status == 1
    assert cnx.query("SELECT x FROM t_reenter").ntuples() == 1


@pytest.mark.parametrize("replacement", [None, "other"])
def test_receiver_may_replace_itself(cnx, replacement):
    got = []

    def other(notice):
        got.append(("other", notice.primary))

    # The only reference to the first receiver is the connection's own.
    cnx.set_notice_receiver(lambda n: (got.append(("first", n.primary)),
                                       cnx.set_notice_receiver(other if replacement else None),
                                       got.append(("still", n.message))))
    cnx.query(raise_sql("NOTICE", "one"))
    cnx.query(raise_sql("NOTICE", "two"))
    expected = [("first", "one"), ("still", "NOTICE:  one\n")]
    if replacement:
        expected.append(("other", "two"))
    assert got == expected


def test_notices_in_threads_with_own_connections():
    rounds, workers = 25, 4
    failures = []
    counts = []

    def work():
        cnx = _pg.connect()
        me = threading.get_ident()
        got = []

        def receiver(notice):
            if notice.pgcnx is not cnx or threading.get_ident() != me:
                failures.append(notice.primary)
            got.append(notice.primary)

        cnx.set_notice_receiver(receiver)
        try:
            for i in range(rounds):
                cnx.query(f"DO $$ BEGIN RAISE NOTICE 'n{i}a'; RAISE NOTICE 'n{i}b'; END $$")
        finally:
            cnx.close()
        counts.append(got == [f"n{i}{s}" for i in range(rounds) for s in "ab"])

    threads = [threading.Thread(target=work) for _ in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert counts == [True] * workers


def backend_pid(cnx):
    """The server process id of a connection, reported by the server itself."""
    pids = []
    saved = cnx.get_notice_receiver()
    cnx.set_notice_receiver(lambda n: pids.append(int(n.primary)))
    cnx.query("DO $$ BEGIN RAISE NOTICE '%', pg_backend_pid(); END $$")
    cnx.set_notice_receiver(saved)
    return pids[0]


def wait_notify(cnx, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        notify = cnx.getnotify()
        if notify is not None or time.monotonic() > deadline:
            return notify
        select.select([cnx.fileno()], [], [], 0.1)


@pytest.fixture
def channel():
    return f"chan_{uuid.uuid4().hex}"


@pytest.fixture
def other():
    c = _pg.connect()
    yield c
    c.close()


@pytest.mark.parametrize("payload", [None, "", "hello", "gr\u00fc\u00dfe \u2713"])
def test_listen_notify_between_connections(cnx, other, channel, payload):
    cnx.query(f"LISTEN {channel}")
    assert cnx.getnotify() is None
    if payload is None:
        other.query(f"NOTIFY {channel}")
    else:
        other.query(f"NOTIFY {channel}, '{payload}'")
    assert wait_notify(cnx) == (channel, backend_pid(other), payload or "")
    assert cnx.getnotify() is None


@pytest.mark.parametrize("encoding, channel, payload", [
    ("LATIN1", "canal_\u00e9", "caf\u00e9"),
    ("WIN1252", "canal_\u00e9", "\u20ac caf\u00e9"),
    ("UTF8", "canal_\u00e9", "caf\u00e9 \u65e5"),
    # text that the client encoding cannot decode comes as bytes, not lost
    ("SQL_ASCII", b"canal_\xc3\xa9", b"caf\xc3\xa9"),
])
def test_notification_texts_are_decoded_in_the_client_encoding(cnx, other, encoding, channel, payload):
    name = channel.decode() if isinstance(channel, bytes) else channel
    text = payload.decode() if isinstance(payload, bytes) else payload
    cnx.query(f'LISTEN "{name}"')
    cnx.query(f"set client_encoding to '{encoding}'")
    other.query("select pg_notify($1, $2)", (name, text))
    assert wait_notify(cnx) == (channel, backend_pid(other), payload)
    assert cnx.getnotify() is None


def test_getnotify_returns_one_at_a_time_oldest_first(cnx, other, channel):
    cnx.query(f"LISTEN {channel}")
    other.query(f"NOTIFY {channel}, 'first'; NOTIFY {channel}, 'second'")
    pid = backend_pid(other)
    assert wait_notify(cnx) == (channel, pid, "first")
    assert wait_notify(cnx) == (channel, pid, "second")
    assert cnx.getnotify() is None


def test_closed_connection(cnx):
    getnotify = cnx.getnotify
    get_receiver, set_receiver = cnx.get_notice_receiver, cnx.set_notice_receiver
    cnx.close()
    with pytest.raises(TypeError, match="^Connection is not valid$"):
        getnotify()

    def receiver(notice):
        pass

    # The receiver accessors keep working on a closed connection.
    assert set_receiver(receiver) is None
    assert get_receiver() is receiver
    assert set_receiver(None) is None
    assert get_receiver() is None


def cross_calls(make_call, reach):
    """Two threads, each in a call on its own connection that runs Python code
    which waits for the other thread to be in the same place and then uses
    the other connection. Returns what each saw, or the exception it met."""
    conns = [_pg.connect(), _pg.connect()]
    barrier = threading.Barrier(2, timeout=5)
    outcomes = [None, None]

    def reach_other(k):
        barrier.wait()
        outcomes[k] = reach(conns[1 - k])

    def work(k):
        try:
            make_call(conns[k], lambda: reach_other(k))
        except Exception as e:
            outcomes[k] = e

    threads = [threading.Thread(target=work, args=(k,), daemon=True) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(15)
    hung = any(t.is_alive() for t in threads)
    if not hung:
        for c in conns:
            c.close()
    assert not hung, "the two calls wait for each other"
    return outcomes


def noticing_query(cnx, reach_other):
    cnx.set_notice_receiver(lambda notice: reach_other())
    cnx.query(raise_sql("NOTICE", "cross"))


def inserttable_with_repr(cnx, reach_other):
    class Reaches:
        def __repr__(self):
            reach_other()
            return "'x'"

    cnx.query("create temp table cross_t (v text)")
    cnx.inserttable("cross_t", [(Reaches(),)])
    assert cnx.query("select v from cross_t").getresult() == [("'x'",)]


def read_status(other):
    return other.status


def run_sql(other):
    return other.query("select 1").getresult()


@pytest.mark.parametrize("make_call, reach", [
    (noticing_query, read_status),
    (noticing_query, run_sql),
    (inserttable_with_repr, read_status),
], ids=["receiver reads", "receiver runs SQL", "inserttable repr reads"])
def test_python_code_using_another_connection_does_not_deadlock(make_call, reach):
    outcomes = cross_calls(make_call, reach)
    expected = 1 if reach is read_status else [(1,)]
    assert outcomes == [expected, expected]


def test_inserttable_values_running_sql_on_each_others_connection_raise():
    # Each load owns its connection until its COPY ends, so one of the two
    # has to give up; the other completes.
    outcomes = cross_calls(inserttable_with_repr, run_sql)
    errors = [o for o in outcomes if isinstance(o, Exception)]
    assert len(errors) == 1 and type(errors[0]) is _pg.InternalError
    assert str(errors[0]) == "Connection is in use by a thread that waits for this one"
    assert [(1,)] in outcomes


def test_receiver_runs_before_the_call_returns_with_the_notices_in_order(cnx):
    seen = []
    cnx.set_notice_receiver(lambda n: seen.append((n.primary, n.pgcnx is cnx)))
    src = cnx.source()
    src.execute("DO $$ BEGIN RAISE NOTICE 'one'; RAISE WARNING 'two'; END $$")
    assert seen == [("one", True), ("two", True)]
    cnx.query("create temp table notices_t (n int)")
    cnx.query("create function pg_temp.tell() returns trigger language plpgsql as"
              " $$ begin raise notice 'row %', new.n; return new; end $$")
    cnx.query("create trigger tell before insert on notices_t for each row execute function pg_temp.tell()")
    seen.clear()
    cnx.inserttable("notices_t", [(1,), (2,)])
    assert seen == [("row 1", True), ("row 2", True)]
