import pytest

import _pg

COMPUTED = ["host", "port", "db", "options", "error", "status", "user", "protocol_version",
            "server_version", "backend_pid"]


@pytest.fixture
def where(cnx):
    """The parameters that reached the default server."""
    return dict(dbname=cnx.db, host=cnx.host, port=cnx.port, user=cnx.user)


def test_connect_with_keywords(where):
    c = _pg.connect(**where)
    assert (c.db, c.port, c.user) == (where["dbname"], where["port"], where["user"])
    c.close()


def test_connect_with_positional_arguments(where):
    c = _pg.connect(where["dbname"], where["host"], where["port"])
    assert c.db == where["dbname"]
    c.close()


def test_connect_with_conninfo_and_uri_as_dbname(where):
    info = f"dbname={where['dbname']} host={where['host']} port={where['port']} user={where['user']}"
    c = _pg.connect(info)
    assert c.db == where["dbname"]
    c.close()
    from urllib.parse import quote
    uri = f"postgresql://{where['user']}@/{where['dbname']}?host={quote(where['host'])}&port={where['port']}"
    c = _pg.connect(uri)
    assert c.db == where["dbname"]
    c.close()


def test_port_minus_one_means_default(where):
    c = _pg.connect(where["dbname"], where["host"], -1)
    assert c.port == where["port"]
    c.close()


def test_failed_connection_raises_internal_error():
    with pytest.raises(_pg.InternalError) as info:
        _pg.connect(host="127.0.0.1", port=1)
    assert info.value.sqlstate is None
    message = info.value.args[0]
    assert isinstance(message, str) and "127.0.0.1" in message


def test_bad_connect_arguments():
    with pytest.raises(TypeError):
        _pg.connect(port="5432")
    with pytest.raises(TypeError):
        _pg.connect(nonsense=1)


def test_computed_attributes(cnx):
    assert isinstance(cnx.host, str) and cnx.host
    assert isinstance(cnx.port, int) and cnx.port > 0
    assert isinstance(cnx.db, str) and cnx.db
    assert isinstance(cnx.options, str)
    assert cnx.error == ""
    assert cnx.status == 1
    assert isinstance(cnx.user, str) and cnx.user
    assert cnx.protocol_version == 3
    assert cnx.server_version >= 90500
    assert cnx.parameter("server_version").startswith(str(cnx.server_version // 10000))


def test_attributes_cannot_be_assigned(cnx):
    with pytest.raises(AttributeError):
        cnx.host = "x"
    with pytest.raises(AttributeError):
        cnx.anything = 1


def test_unknown_attribute(cnx):
    with pytest.raises(AttributeError):
        cnx.nonexistent


def test_dir_lists_methods_and_computed_names(cnx):
    names = dir(cnx)
    for name in COMPUTED + ["query", "close", "inserttable", "source", "getnotify"]:
        assert name in names
    assert cnx.__dir__()[-len(COMPUTED):] == COMPUTED


def test_closed_connection_refuses_attributes_and_methods(cnx):
    query = cnx.query
    cnx.close()
    for name in COMPUTED + ["query", "fileno", "__dict__", "__doc__", "no_such_name"]:
        with pytest.raises(TypeError) as info:
            getattr(cnx, name)
        assert str(info.value) == "Connection is not valid"
    with pytest.raises(TypeError, match="^Connection is not valid$"):
        query("select 1")
    with pytest.raises(_pg.InternalError) as info:
        cnx.close()
    assert info.value.args == ("Connection already closed",)
    assert info.value.sqlstate is None
    for name in COMPUTED:
        assert name in dir(cnx)
    repr(cnx)


def test_closed_connection_still_tells_its_class(cnx):
    # isinstance() reads __class__; object walkers (gc.get_objects() loops,
    # debuggers, test loaders) ask every object whether it is a list.
    cnx.close()
    assert cnx.__class__ is _pg.Connection
    assert not isinstance(cnx, list)
    assert isinstance(cnx, _pg.Connection)
    assert [o for o in (cnx, [1]) if isinstance(o, list)] == [[1]]
    with pytest.raises(TypeError, match="^Connection is not valid$"):
        cnx.query


def test_method_objects_taken_before_close(cnx):
    methods = {name: getattr(cnx, name) for name in
               ["reset", "fileno", "transaction", "date_format", "cancel", "getnotify",
                "escape_string", "escape_bytea", "inserttable"]}
    parameter = cnx.parameter
    get_hook, set_hook = cnx.get_cast_hook, cnx.set_cast_hook
    cnx.close()
    for name, method in methods.items():
        args = {"escape_string": ("x",), "escape_bytea": (b"x",), "inserttable": ("t", [])}.get(name, ())
        with pytest.raises(TypeError, match="^Connection is not valid$"):
            method(*args)
    with pytest.raises(TypeError, match="^Connection is not valid$"):
        parameter(5)
    set_hook(len)
    assert get_hook() is len


def test_parameter(cnx):
    assert cnx.parameter("no_such_parameter") is None
    with pytest.raises(TypeError) as info:
        cnx.parameter(5)
    assert str(info.value) == "Method parameter() takes a string as argument"
    with pytest.raises(TypeError):
        cnx.parameter()


def test_transaction_status(cnx):
    assert cnx.transaction() == _pg.TRANS_IDLE
    cnx.query("begin")
    assert cnx.transaction() == _pg.TRANS_INTRANS
    with pytest.raises(_pg.ProgrammingError):
        cnx.query("select nonsense_column")
    assert cnx.transaction() == _pg.TRANS_INERROR
    cnx.query("rollback")
    assert cnx.transaction() == _pg.TRANS_IDLE


def test_fileno_and_reset(cnx):
    assert cnx.fileno() >= 0
    cnx.query("set application_name to 'before_reset'")
    assert cnx.reset() is None
    assert cnx.status == 1
    assert cnx.parameter("application_name") != "before_reset"
    assert cnx.query("select 1").ntuples() == 1


def test_date_format_follows_the_server(cnx):
    cnx.query("set datestyle to 'SQL, DMY'")
    assert cnx.date_format() == "%d/%m/%Y"
    cnx.query("set datestyle to 'ISO'")
    assert cnx.date_format() == "%Y-%m-%d"
    cnx.query("set datestyle to 'Postgres, MDY'")
    assert cnx.date_format() == "%m-%d-%Y"


def test_date_format_follows_the_module_setting(cnx):
    _pg.set_datestyle("German")
    cnx.query("set datestyle to 'SQL, DMY'")
    assert cnx.date_format() == "%d.%m.%Y"
    c = _pg.connect()
    assert c.date_format() == "%d.%m.%Y"
    c.close()


def test_cast_hook_accessors(cnx):
    assert cnx.get_cast_hook() is None
    cnx.set_cast_hook(str)
    assert cnx.get_cast_hook() is str
    cnx.set_cast_hook(None)
    assert cnx.get_cast_hook() is None
    with pytest.raises(TypeError) as info:
        cnx.set_cast_hook(1)
    assert str(info.value) == "Method set_cast_hook() expects a callable or None as argument"


def test_cancel_without_running_statement(cnx):
    assert cnx.cancel() in (0, 1)
    assert cnx.query("select 1").ntuples() == 1


def test_connection_is_freed_with_its_last_reference():
    import gc
    import time

    # Watched by its backend's pid: counting all backends would also count
    # the connections of earlier tests that the collector frees meanwhile.
    probe = _pg.connect()
    c = _pg.connect()
    pid = c.query("select pg_backend_pid()").getresult()[0][0]
    alive = "select 1 from pg_stat_activity where pid = $1"
    q = c.query("select 1")
    del c
    gc.collect()
    assert probe.query(alive, (pid,)).ntuples() == 1
    del q
    for _ in range(50):
        n = probe.query(alive, (pid,)).ntuples()
        if n == 0:
            break
        time.sleep(0.05)
    assert n == 0
    probe.close()


def test_lost_server_is_reported_and_reset_reconnects(cnx):
    import time

    pid = cnx.query("select pg_backend_pid()").getresult()[0][0]
    other = _pg.connect()
    other.query("select pg_terminate_backend($1)", (pid,))
    other.close()
    time.sleep(0.1)
    with pytest.raises(_pg.DatabaseError):
        cnx.query("select 1")
    assert cnx.status == 0
    with pytest.raises(ValueError, match="no connection to the server"):
        cnx.query("select 1")
    cnx.reset()
    assert cnx.status == 1
    assert cnx.query("select 1").getresult() == [(1,)]


@pytest.fixture
def vanishing_server(cnx):
    """A socket directory that leads to the test server until the link in it
    is taken away (as if the server had gone) and put back."""
    import os
    import tempfile

    port = cnx.port
    host = cnx.host
    if not host.startswith("/"):
        pytest.skip("the test server is not reached through a Unix socket")
    name = f".s.PGSQL.{port}"
    top = tempfile.mkdtemp(prefix="kestrune-vanish-")
    link = os.path.join(top, name)

    class Server:
        def up(self):
            os.symlink(os.path.join(host, name), link)

        def down(self):
            os.unlink(link)

    server = Server()
    server.up()
    yield dict(host=top, port=port, dbname=cnx.db, user=cnx.user), server
    if os.path.lexists(link):
        os.unlink(link)
    os.rmdir(top)


def test_reset_raises_when_it_cannot_reconnect_and_works_later(vanishing_server):
    where, server = vanishing_server
    c = _pg.connect(**where)
    try:
        server.down()
        with pytest.raises(_pg.InternalError) as info:
            c.reset()
        assert info.value.sqlstate is None
        assert info.value.args[0] == c.error and "No such file" in c.error
        assert c.status == 0
        server.up()
        assert c.reset() is None
        assert c.status == 1
        assert c.query("select 1").getresult() == [(1,)]
    finally:
        c.close()


def test_connect_timeout_is_honoured():
    import socket
    import time

    # A listening socket that nobody serves: the server's reply never comes.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen()
    start = time.monotonic()
    try:
        with pytest.raises(_pg.InternalError) as info:
            _pg.connect(f"host=127.0.0.1 port={silent.getsockname()[1]} connect_timeout=2")
    finally:
        silent.close()
    assert time.monotonic() - start < 10
    assert info.value.args[0].endswith("failed: timeout expired\n")


# ---- connect_timeout with several hosts, and a reset() that fails ----

import json  # noqa: E402

from stalling import Child, Proxy, server_address, silent_listener  # noqa: E402


@pytest.fixture
def proxy():
    p = Proxy()
    yield p
    p.close()


def hosts_dsn(*servers, **options):
    hosts = ",".join(h for h, _ in servers)
    ports = ",".join(str(p) for _, p in servers)
    words = [f"host='{hosts}'", f"port='{ports}'"] + [f"{k}={v}" for k, v in options.items()]
    return " ".join(words)


def test_connect_timeout_passes_on_to_the_next_host():
    # As libpq's own connect does: the host that does not answer has its
    # connect_timeout, then the next one is tried.
    import time

    silent = silent_listener()
    server = server_address()
    start = time.monotonic()
    try:
        c = _pg.connect(hosts_dsn(("127.0.0.1", silent.getsockname()[1]), server, connect_timeout=2))
    finally:
        silent.close()
    try:
        assert 2 <= time.monotonic() - start < 10
        assert (c.host, c.port) == server
        assert c.query("select 1").getresult() == [(1,)]
    finally:
        c.close()


def test_reset_passes_on_to_the_next_host(proxy):
    import time

    server = server_address()
    c = _pg.connect(hosts_dsn(("127.0.0.1", proxy.port), server, connect_timeout=2, sslmode="disable"))
    try:
        assert (c.host, c.port) == ("127.0.0.1", proxy.port)
        proxy.freeze()
        start = time.monotonic()
        assert c.reset() is None
        assert 2 <= time.monotonic() - start < 10
        assert (c.host, c.port) == server
        assert c.query("select 1").getresult() == [(1,)]
        proxy.thaw()
        assert c.reset() is None  # the first host again
        assert (c.host, c.port) == ("127.0.0.1", proxy.port)
        assert c.query("select 2").getresult() == [(2,)]
    finally:
        c.close()


def test_reset_with_connect_timeout_keeps_the_notice_receiver():
    # Each attempt is a libpq connection of its own; the receiver goes along.
    c = _pg.connect(hosts_dsn(server_address(), connect_timeout=5))
    try:
        got = []
        c.set_notice_receiver(lambda notice: got.append(notice.message))
        c.reset()
        c.query("do $$ begin raise notice 'after reset'; end $$")
        assert got == ["NOTICE:  after reset\n"]
    finally:
        c.close()


def test_every_host_that_does_not_answer_is_reported():
    a, b = silent_listener(), silent_listener()
    ports = a.getsockname()[1], b.getsockname()[1]
    try:
        with pytest.raises(_pg.InternalError) as info:
            _pg.connect(hosts_dsn(("127.0.0.1", ports[0]), ("127.0.0.1", ports[1]), connect_timeout=2))
    finally:
        a.close()
        b.close()
    message = info.value.args[0]
    assert message.count("timeout expired\n") == 2
    assert message.index(f"port {ports[0]} failed") < message.index(f"port {ports[1]} failed")


def test_prefer_standby_with_connect_timeout_takes_a_primary_at_last():
    # Every host is tried for a standby first, then for any server.
    server = server_address()
    c = _pg.connect(hosts_dsn(server, target_session_attrs="prefer-standby", connect_timeout=5))
    try:
        assert c.query("select pg_is_in_recovery()").getresult() == [(False,)]
    finally:
        c.close()
    with pytest.raises(_pg.InternalError, match="not in hot standby mode"):
        _pg.connect(hosts_dsn(server, target_session_attrs="standby", connect_timeout=5))


def test_hosts_are_tried_in_order_without_connect_timeout(vanishing_server):
    # libpq goes through the list by itself; a host that refuses is passed.
    where, server = vanishing_server
    refused = silent_listener()
    port = refused.getsockname()[1]
    refused.close()  # nobody listens there now
    c = _pg.connect(hosts_dsn(("127.0.0.1", port), (where["host"], where["port"]), dbname=where["dbname"]))
    try:
        assert c.host == where["host"]
        server.down()
        with pytest.raises(_pg.InternalError) as info:
            c.reset()
        assert f"port {port} failed" in info.value.args[0]
        server.up()
        assert c.reset() is None
        assert c.query("select 1").getresult() == [(1,)]
    finally:
        c.close()


# After reset() timed out or was interrupted, the connection is left without
# a server: every statement fails at once (a pipeline waited for a sync point
# that could never come), and a later reset() reconnects. In a child, which
# on a failure hangs until killed.
RESET_CHILD = """
import json, signal, sys, _pg
signal.signal(signal.SIGINT, signal.default_int_handler)
cnx = _pg.connect({dsn!r})
print("connected", flush=True)
sys.stdin.readline()
print("resetting", flush=True)
try:
    cnx.reset()
    print("reset", flush=True)
except _pg.InternalError as e:
    print("failed: " + str(e).splitlines()[-1], flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
report = dict(status=cnx.status, fileno=cnx.fileno())
for name, call in [("typed_executemany", lambda: _pg.typed_executemany(cnx, "select 1", [(), ()])),
                   ("typed_execute", lambda: _pg.typed_execute(cnx, "select 1")),
                   ("query", lambda: cnx.query("select 1"))]:
    try:
        call()
        report[name] = "ran"
    except Exception as e:
        report[name] = f"{{type(e).__name__}}: {{e}}".strip()
print(json.dumps(report), flush=True)
sys.stdin.readline()
cnx.reset()
print(json.dumps([cnx.status, _pg.typed_executemany(cnx, "select 1", [(), ()]),
                  cnx.query("select 42").getresult()]), flush=True)
"""


@pytest.mark.parametrize("timeout, interrupt, ending", [
    (2, False, "failed: timeout expired"),  # the end of the line
    (None, True, "interrupted"),
    (30, True, "interrupted"),
], ids=["timed out", "interrupted", "interrupted with connect_timeout"])
def test_a_failed_reset_leaves_no_connection_behind(proxy, timeout, interrupt, ending):
    import signal
    import time

    options = {"connect_timeout": timeout} if timeout else {}
    child = Child(RESET_CHILD.format(dsn=proxy.dsn(**options)))
    try:
        assert child.line() == "connected"
        proxy.freeze()
        child.send()
        assert child.line() == "resetting"
        if interrupt:
            time.sleep(0.5)
            child.signal(signal.SIGINT)
        line = child.line()
        assert line.startswith(ending.split(":")[0]) and line.endswith(ending.split(":")[-1])
        report = child.line()
        proxy.thaw()
        child.send()
        after = child.line()
        child.finish()
    finally:
        child.kill()
    refused = "OperationalError: no connection to the server"
    # No socket left: libpq is not in the middle of connecting.
    assert json.loads(report) == dict(status=0, fileno=-1, typed_executemany=refused, typed_execute=refused,
                                      query="ValueError: no connection to the server")
    assert json.loads(after) == [1, 2, [[42]]]
